// The module orbitfolio-cloud-sync-web.so: everything that touches WebKit. Its references to the
// program's own functions (main thread, diagnostics, command names, the asset store) are
// resolved against the program, which exports them.

#include "platform/web_view.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <utility>

#include "platform/bridge.hpp"
#include "platform/web_context.hpp"

namespace orbitfolio::platform {
namespace {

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

using PaintedHook = std::function<void(GtkWidget*)>;
constexpr const char* kPaintedHook = "orbitfolio-painted-hook";

void on_frames_ran(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  // A view being destroyed ends the call with an error and has no use for the hook.
  if (gtk_widget_in_destruction(GTK_WIDGET(view))) return;
  if (auto* hook = static_cast<PaintedHook*>(g_object_get_data(view, kPaintedHook)))
    (*hook)(GTK_WIDGET(view));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  // The second animation frame after the load begins once the first has been painted. In a
  // world of its own: the page's scripts do not see it.
  webkit_web_view_call_async_javascript_function(
      view,
      "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));",
      -1, nullptr, "orbitfolio-first-paint", nullptr, nullptr, on_frames_ran, nullptr);
}

void watch_first_paint(WebKitWebView* view, PaintedHook hook) {
  g_object_set_data_full(G_OBJECT(view), kPaintedHook, new PaintedHook(std::move(hook)),
                         [](gpointer data) { delete static_cast<PaintedHook*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace
}  // namespace orbitfolio::platform

extern "C" __attribute__((visibility("default"))) bool orbitfolio_make_web_view(
    const orbitfolio::platform::WebViewRequest* request, orbitfolio::platform::WebViewParts* parts,
    std::string* error) {
  using namespace orbitfolio::platform;
  const AppContext& context = *request->context;
  // A web context of the view's own: when both go, WebKit ends the web and network processes
  // that served them. The default context would keep its network process for the process's life.
  WebKitWebContext* web = prepare_web_context(context, context.assets);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", TRUE, nullptr);
  // Software rendering: the program keeps GL out of its process (InstanceOptions), and a form
  // page gains nothing from the GPU. WebDriver's screenshots need the accelerated mode.
  if (!context.automation) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            context.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (view == nullptr) {
    g_object_unref(content);
    g_object_unref(web);
    *error = "the web view cannot be made";
    return false;
  }
  if (!install_bridge(content, view, *request->dispatcher, request->window)) {
    g_object_ref_sink(view);
    g_object_unref(view);
    g_object_unref(content);
    g_object_unref(web);
    *error = "the page's bridge cannot be made";
    return false;
  }
  if (request->on_close) {
    using Hook = std::function<void()>;
    g_signal_connect_data(
        view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer hook) { (*static_cast<Hook*>(hook))(); }),
        new Hook(request->on_close), [](gpointer hook, GClosure*) { delete static_cast<Hook*>(hook); },
        GConnectFlags{});
  }
  if (context.automation)
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), view);
  if (request->on_painted) watch_first_paint(view, request->on_painted);
  confine_and_load(view, content, page_uri(context.window.start_page));
  g_object_unref(content);
  *parts = WebViewParts{GTK_WIDGET(view), G_OBJECT(web)};
  return true;
}
