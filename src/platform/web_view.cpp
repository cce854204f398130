// The module orbitfolio-cloud-sync-web.so: everything that touches WebKit. Its references to the
// program's own functions (main thread, diagnostics, command names, the asset store) are
// resolved against the program, which exports them.

#include "platform/web_view.hpp"

#include <webkit2/webkit2.h>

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
  confine_and_load(view, content, page_uri(context.window.start_page));
  g_object_unref(content);
  *parts = WebViewParts{GTK_WIDGET(view), G_OBJECT(web)};
  return true;
}
