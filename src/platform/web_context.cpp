/*
 * Serves the program's page from an AssetStore under its own URI scheme and ties a web view to
 * that scheme before the first load. prepare_web_context registers serve_page_request, which
 * answers the scheme's requests from the store. confine_and_load connects the view's signal
 * handlers, then starts an asynchronous save of the blocking rules. The first load waits in a
 * PendingLoad until blocker_ready has the result of that save. If no filter can be had, a
 * diagnostic is written and the page loads with the signal handlers alone.
 */
#include "platform/web_context.hpp"

#include <gio/gio.h>

#include <cstring>
#include <exception>
#include <memory>

#include "common/diagnostics.hpp"
#include "platform/runtime_dir.hpp"

namespace orbitfolio::platform {
namespace {

// Block everything, then let through what cannot come from a server. Content-blocker patterns
// know no alternation, hence one rule per scheme.
constexpr const char* kLocalOnlyRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^orbitfolio:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";
constexpr const char* kBlockerId = "orbitfolio-local-only";

// Ends the request with an error. WebKit does not take over the GError, so it is freed here.
void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `data` is the store given to prepare_web_context. Exceptions are caught here because they must
// not unwind through WebKit's C frames.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    const auto& assets = *static_cast<const AssetStore*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets.serve(path != nullptr ? path : "");
    if (!served) {
      // resolve is asked only to pick the code: a path it does not know is "not found", while a
      // known asset that serve could not deliver is "invalid data".
      const bool missing = assets.resolve(path != nullptr ? path : "") == nullptr;
      fail_request(request, missing ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_INVALID_DATA, served.error());
      return;
    }
    const auto size = static_cast<gsize>(served->body.size());
    // Copies the body: WebKit may read the stream after this function has returned and `served` is
    // gone.
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  } catch (const std::exception& e) {
    fail_request(request, G_IO_ERROR_FAILED, e.what());
  }
}

// TRUE means the decision has been made here; FALSE leaves it to WebKit's default, as for the
// scheme's own navigations and for response decisions.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_own_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Keyboard, wheel or gesture: whatever changes the zoom, the page is laid out for 100 %.
void keep_zoom_at_one(GObject* view, GParamSpec*, gpointer) {
  auto* web_view = WEBKIT_WEB_VIEW(view);
  // Setting the level emits the same signal again. The comparison ends that: 1.1 is set to 1.0,
  // and the second call finds 1.0 and does nothing.
  if (webkit_web_view_get_zoom_level(web_view) != 1.0) webkit_web_view_set_zoom_level(web_view, 1.0);
}

// WebKit's own menu offers Back, Forward, Reload and Inspect on the page: none of them belongs
// to a form in a window. Only editable fields keep theirs (cut, copy, paste, spelling).
gboolean menu_only_in_fields(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                             gpointer) {
  // TRUE suppresses the menu, FALSE lets WebKit show it.
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// Holds what the first load needs until the blocker is ready.
struct PendingLoad {
  // Both pointers own a reference, so the view and its content manager outlive the asynchronous
  // save even if the window drops them.
  WebKitWebView* view;
  WebKitUserContentManager* content;
  std::string uri;

  ~PendingLoad() {
    g_object_unref(view);
    g_object_unref(content);
  }
};

void load_now(PendingLoad* pending) {
  webkit_web_view_load_uri(pending->view, pending->uri.c_str());
}

// Takes over `pending` and the store reference that confine_and_load left for it, and releases
// both on success and on failure.
void blocker_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingLoad> pending(static_cast<PendingLoad*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (filter != nullptr) {
    // The filter must be added before load_now, so that the first load already runs under the
    // rules. The manager keeps its own reference.
    webkit_user_content_manager_add_filter(pending->content, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    write_diagnostic(std::string("Inhaltsfilter nicht verfügbar: ") + (error ? error->message : "?"));
    g_clear_error(&error);
  }
  g_object_unref(source);
  load_now(pending.get());
}

}  // namespace

std::string page_uri(const std::string& page) {
  return std::string(kPageScheme) + "://app/" + page;
}

bool is_own_uri(const char* uri) {
  const size_t n = std::strlen(kPageScheme);
  // Equality over n characters proves that uri[n] can be read, at worst as the terminator. The
  // colon rules out longer schemes: with "abc", n is 3, so "ABC:x" passes and "abcd:x" fails on
  // the 'd'.
  return uri != nullptr && g_ascii_strncasecmp(uri, kPageScheme, n) == 0 && uri[n] == ':';
}

WebKitWebContext* prepare_web_context(const AppContext& context, const AssetStore& assets) {
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  // The context keeps a bare pointer and gets no destroy function, so `assets` must outlive it.
  // The handler casts the pointer back to const.
  webkit_web_context_register_uri_scheme(web, kPageScheme, serve_page_request,
                                         const_cast<AssetStore*>(&assets), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        kPageScheme);
  if (context.automation) webkit_web_context_set_automation_allowed(web, TRUE);
  return web;
}

void confine_and_load(WebKitWebView* view, WebKitUserContentManager* content, const std::string& uri) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(keep_zoom_at_one), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(menu_only_in_fields), nullptr);

  auto* pending = new PendingLoad{WEBKIT_WEB_VIEW(g_object_ref(view)),
                                  WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)), uri};
  auto dir = private_runtime_dir();
  if (!dir) {
    write_diagnostic("Inhaltsfilter nicht verfügbar: " + dir.error());
    load_now(pending);
    // No save was started, so blocker_ready will not run to free this.
    delete pending;
    return;
  }
  gchar* store_path = g_build_filename(dir->c_str(), "content-filters", nullptr);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_path);
  g_free(store_path);
  // The bytes are not copied; the rules have static storage and so last through the save.
  GBytes* rules = g_bytes_new_static(kLocalOnlyRules, std::strlen(kLocalOnlyRules));
  webkit_user_content_filter_store_save(store, kBlockerId, rules, nullptr, blocker_ready, pending);
  g_bytes_unref(rules);
}

}  // namespace orbitfolio::platform
