#include "platform/window.hpp"

#include <exception>

#include "common/diagnostics.hpp"
#include "platform/bridge.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_context.hpp"

namespace orbitfolio::platform {
namespace {

// `hide_to_tray` runs on a worker thread; the window may be touched only on the main thread.
class CallingShellWindow final : public CallingWindow {
 public:
  explicit CallingShellWindow(GtkShellWindow& window) : window_(window) {}
  Result<void> hide() override {
    Result<void> outcome;
    run_on_main_and_wait([&] { outcome = window_.hide(); });
    return outcome;
  }

 private:
  GtkShellWindow& window_;
};

WebKitWebView* hand_out_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

// WebDriver opens a session and asks for a browsing context: it gets the one view we have.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_get_application_name());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_view), view);
}

}  // namespace

Result<std::unique_ptr<GtkShellWindow>> GtkShellWindow::create(const AppContext& context, GdkPixbuf* icon,
                                                               const CommandDispatcher& dispatcher,
                                                               Hooks hooks) {
  const auto& description = context.window;
  std::unique_ptr<GtkShellWindow> self(new GtkShellWindow(description.label, std::move(hooks)));

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (self->window_ == nullptr) return Error{"the window \"" + description.label + "\" cannot be made"};
  auto* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, description.title.c_str());
  gtk_window_set_default_size(window, description.width, description.height);
  gtk_window_set_resizable(window, description.resizable);
  gtk_window_set_decorated(window, description.decorated);
  if (icon != nullptr) gtk_window_set_icon(window, icon);

  WebKitWebContext* web = prepare_web_context(context, context.assets);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", TRUE, nullptr);
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                             "user-content-manager", content, "is-controlled-by-automation",
                                             context.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (self->view_ == nullptr) {
    g_object_unref(content);
    return Error{"the web view cannot be made"};
  }
  install_bridge(content, self->view_, dispatcher, std::make_shared<CallingShellWindow>(*self));
  g_signal_connect_swapped(self->view_, "close", G_CALLBACK(+[](GtkShellWindow* shell_window) {
                             if (shell_window->hooks_.on_view_close) shell_window->hooks_.on_view_close();
                           }),
                           self.get());
  if (context.automation) {
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), self->view_);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  gtk_widget_show(GTK_WIDGET(self->view_));
  g_signal_connect_swapped(window, "delete-event", G_CALLBACK(+[](GtkShellWindow* shell_window) -> gboolean {
                             if (!shell_window->hooks_.on_close_request) return FALSE;
                             try {
                               return shell_window->hooks_.on_close_request(*shell_window) ? TRUE : FALSE;
                             } catch (const std::exception& e) {
                               write_diagnostic(std::string("Fenster: ") + e.what());
                               return TRUE;  // keeping the window is the harmless outcome
                             }
                           }),
                           self.get());
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](GtkShellWindow* shell_window) {
                             shell_window->window_ = nullptr;
                             shell_window->view_ = nullptr;
                             if (shell_window->hooks_.on_destroyed)
                               shell_window->hooks_.on_destroyed(*shell_window);
                           }),
                           self.get());

  confine_and_load(self->view_, content, page_uri(description.start_page));
  g_object_unref(content);
  if (description.visible) gtk_widget_show(self->window_);
  return self;
}

GtkShellWindow::~GtkShellWindow() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

Result<void> GtkShellWindow::alive() const {
  if (window_ == nullptr) return Error{"the window \"" + label_ + "\" no longer exists"};
  return {};
}

Result<void> GtkShellWindow::show() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkShellWindow::unminimize() {
  if (auto ok = alive(); !ok) return ok;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShellWindow::set_focus() {
  if (auto ok = alive(); !ok) return ok;
  // Without a window manager (Xvfb) GDK sets the X input focus itself; with one it asks the
  // manager to activate the window.
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkShellWindow::hide() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_hide(window_);
  return {};
}

}  // namespace orbitfolio::platform
