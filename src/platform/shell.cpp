#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/diagnostics.hpp"
#include "platform/desktop_files.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "platform/window_process.hpp"

namespace orbitfolio::platform {
namespace {

// Ends the process at once. Worker threads may sit inside libcurl, SQLite or the Secret
// Service: waiting for them could hang the exit, and running static destructors while they
// run could crash it. The WebKit helper processes end by themselves when our sockets close.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

constexpr const char* kShowAction = "show";
// Buttons on a notification about a file; the target is the file's local path.
constexpr const char* kOpenFileAction = "open-file";
constexpr const char* kShowInFolderAction = "show-in-folder";

void add_notice_button(GNotification* notification, const NoticeAction& action) {
  switch (action.kind) {
    case NoticeAction::Kind::show_window:
      g_notification_add_button(notification, action.label.c_str(),
                                (std::string("app.") + kShowAction).c_str());
      return;
    case NoticeAction::Kind::open_file:
      g_notification_add_button_with_target_value(notification, action.label.c_str(),
                                                  (std::string("app.") + kOpenFileAction).c_str(),
                                                  g_variant_new_string(action.path.c_str()));
      return;
    case NoticeAction::Kind::show_in_folder:
      g_notification_add_button_with_target_value(notification, action.label.c_str(),
                                                  (std::string("app.") + kShowInFolderAction).c_str(),
                                                  g_variant_new_string(action.path.c_str()));
      return;
  }
}

void report_launch(const std::string& failure) {
  if (!failure.empty()) write_diagnostic(failure);
}

// An action whose target is a file's path, handed to `launch` (which reports its own failure).
using PathLauncher = void (*)(const std::string&, LaunchDone);
void add_path_action(GtkApplication* application, const char* name, PathLauncher launch) {
  GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* path, gpointer data) {
                     reinterpret_cast<PathLauncher>(data)(g_variant_get_string(path, nullptr), report_launch);
                   }),
                   reinterpret_cast<gpointer>(launch));
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
}

// The actions a notification's buttons name. They take only paths that the program itself put
// into its notices; another process on the session bus could send any path, but could as well
// open it itself.
void add_notice_actions(GtkApplication* application) {
  GSimpleAction* show = g_simple_action_new(kShowAction, nullptr);
  g_signal_connect_swapped(show, "activate", G_CALLBACK(g_application_activate), application);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(show));
  g_object_unref(show);

  add_path_action(application, kOpenFileAction, open_with_default_application);
  add_path_action(application, kShowInFolderAction, show_in_file_manager);
}

// The body as a notification server that reads markup must get it: names and error texts
// are plain text, and "<a href=…>", "<img src=…>" or "&" in a file name must arrive as
// characters, not as a link, an image or an entity.
std::string escape_body_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void send_notification(GApplication* application, const DesktopNotice& notice, bool body_markup) {
  GNotification* notification = g_notification_new(notice.title.c_str());
  g_notification_set_body(notification,
                          (body_markup ? escape_body_markup(notice.body) : notice.body).c_str());
  GIcon* icon = g_themed_icon_new(kApplicationId);
  g_notification_set_icon(notification, icon);
  g_object_unref(icon);
  g_notification_set_default_action(notification, (std::string("app.") + kShowAction).c_str());
  for (const auto& action : notice.actions) add_notice_button(notification, action);
  g_application_send_notification(application, notice.id.c_str(), notification);
  g_object_unref(notification);
}

struct PendingNotice {
  GApplication* application;
  DesktopNotice notice;
};

// GLib's backends pass the body on as it is; whether it is read as markup is the server's
// word (GetCapabilities lists "body-markup"). Asked anew for each notice, without waiting on
// the main thread: the server may have been replaced since the last one.
void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  bool markup = false;
  if (reply != nullptr) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const char* capability = nullptr;
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
      markup = markup || std::string_view(capability) == "body-markup";
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
  }
  send_notification(pending->application, pending->notice, markup);
}

class GtkApp final : public App {
 public:
  GtkApp(GtkApplication* application, std::unordered_map<std::type_index, std::any> states,
         AppContext context, CommandDispatcher dispatcher, WindowEventHook window_hook, SetupHook setup_hook,
         std::function<void(App&)> activate_hook, std::function<bool()> page_busy)
      : App(std::move(states)),
        application_(application),
        context_(std::move(context)),
        dispatcher_(std::move(dispatcher)),
        window_hook_(std::move(window_hook)),
        setup_hook_(std::move(setup_hook)),
        activate_hook_(std::move(activate_hook)),
        page_busy_(std::move(page_busy)) {}

  Result<void> build() {
    g_set_application_name(context_.metadata.product_name.c_str());
    icons_ = load_window_icons(context_);
    if (context_.automation) return build_window_here();
    // Elsewhere the page lives in a process of its own, which ends after the window was
    // hidden a while: the program never maps the web engine.
    window_ = std::make_unique<WindowProcess>(
        context_.window.label, context_.window.release_page_after_seconds, dispatcher_,
        WindowProcess::Hooks{
            .on_close_request = [this](WindowProcess& window) { return close_requested(window); },
            .page_busy = page_busy_});
    connect_activation();
    return {};
  }

  // WebDriver drives the window of the process it started: the window, its view and the page
  // stay here.
  Result<void> build_window_here() {
    GtkShellWindow::Hooks hooks{
        .on_close_request = [this](GtkShellWindow& window) { return close_requested(window); },
        .on_destroyed = [this](GtkShellWindow&) { request_exit(std::nullopt); },
        .on_view_close = [this] { view_closed(); },
    };
    auto window = GtkShellWindow::create(context_, icons_, dispatcher_, std::move(hooks));
    if (!window) return Error{window.error()};
    window_ = std::move(window).value();
    connect_activation();
    return {};
  }

  void connect_activation() {
    // A later start of the program, or a click on one of its notifications.
    g_signal_connect_swapped(application_, "activate", G_CALLBACK(+[](GtkApp* app) {
                               try {
                                 if (app->activate_hook_) app->activate_hook_(*app);
                               } catch (const std::exception& e) {
                                 write_diagnostic(std::string("Aktivierung: ") + e.what());
                               }
                             }),
                             this);
  }

  [[noreturn]] void run(ExitRule rule) override {
    exit_rule_ = std::move(rule);
    Result<void> setup;
    try {
      if (setup_hook_) setup = setup_hook_(*this);
    } catch (const std::exception& e) {
      setup = Error{e.what()};
    }
    if (!setup) {
      write_diagnostic("Start abgebrochen: " + setup.error());
      end_process(101);
    }
    gtk_main();
    end_process(0);
  }

  Window* window(std::string_view label) override {
    return window_ != nullptr && window_->label() == label ? window_.get() : nullptr;
  }

  bool has_default_window_icon() const override {
    GList* icons = gtk_window_get_default_icon_list();
    const bool has = icons != nullptr;
    g_list_free(icons);
    return has;
  }

  Result<void> create_tray(TrayDescription tray) override {
    auto on_menu = std::move(tray.on_menu);
    auto icon = create_tray_icon(tray, context_.tray, [this, on_menu](const std::string& id) {
      if (on_menu) on_menu(*this, id);
    });
    if (!icon) return Error{icon.error()};
    tray_ = std::move(icon).value();
    return {};
  }

  void set_tray_status(TrayLook look, const std::string& title) override {
    if (tray_ != nullptr) tray_->set_status(look, title);
  }

  void notify(const DesktopNotice& notice) override {
    // Without a registered application GLib has no one to send the click back to.
    if (!g_application_get_is_registered(G_APPLICATION(application_))) return;
    GApplication* application = G_APPLICATION(application_);
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (bus == nullptr) {
      send_notification(application, notice, false);
      return;
    }
    // With auto-start: a server that D-Bus would start for the notice itself must be asked too.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_capabilities,
                           new PendingNotice{application, notice});
  }

  void every(std::chrono::milliseconds interval, std::function<void()> work) override {
    using Work = std::function<void()>;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()),
        [](gpointer data) -> gboolean {
          try {
            (*static_cast<Work*>(data))();
          } catch (const std::exception& e) {
            write_diagnostic(std::string("Zeitgeber: ") + e.what());
          }
          return G_SOURCE_CONTINUE;
        },
        new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
  }

  void request_exit(std::optional<int> code) override {
    if (exit_rule_ && !exit_rule_(code)) return;
    end_process(code.value_or(0));
  }

  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }

 private:
  bool close_requested(Window& window) {
    WindowEvent event{.kind = WindowEvent::Kind::close_requested};
    if (window_hook_) window_hook_(*this, window, event);
    return event.prevent_close;
  }

  void view_closed() {
    // WebDriver ends its session by closing the view; nothing else of ours closes it.
    if (context_.automation) end_process(0);
  }

  GtkApplication* application_;
  AppContext context_;
  CommandDispatcher dispatcher_;
  WindowEventHook window_hook_;
  SetupHook setup_hook_;
  std::function<void(App&)> activate_hook_;
  std::function<bool()> page_busy_;
  ExitRule exit_rule_;
  GList* icons_ = nullptr;  // of GdkPixbuf, smallest first; kept for the process
  std::unique_ptr<Window> window_;
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace

Result<std::optional<Shell>> Shell::create(const InstanceOptions& options) {
  mark_main_thread();
  prepare_display_environment(options.software_rendering);
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  // The application id, owned on the session bus, makes the program one per user session.
  // GtkApplication also carries the start-up notification of a later start over to the running
  // one, so that its window may take the focus. The main loop stays ours (gtk_main): only the
  // registration and the activation are used.
  GtkApplication* application = gtk_application_new(
      kApplicationId, options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    write_diagnostic(std::string("Anmeldung am Sitzungsbus fehlgeschlagen: ") + error->message);
    g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    if (options.show_running) g_application_activate(G_APPLICATION(application));
    // The activation is a message not yet sent; it must leave before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    // Not released: GLib would warn that the application did not unregister, and the process
    // ends now anyway.
    return std::optional<Shell>();
  }
  // A click on a notification runs "app.show"; it activates the application as a later start
  // does.
  add_notice_actions(application);
  return std::optional<Shell>(Shell(application));
}

Result<std::unique_ptr<App>> Shell::build(AppContext context) {
  auto app =
      std::make_unique<GtkApp>(static_cast<GtkApplication*>(application_), std::move(states_),
                               std::move(context), std::move(dispatcher_), std::move(window_hook_),
                               std::move(setup_hook_), std::move(activate_hook_), std::move(page_busy_));
  if (auto built = app->build(); !built) return Error{built.error()};
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace orbitfolio::platform
