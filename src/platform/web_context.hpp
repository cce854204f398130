#pragma once

// The WebKit side of the window: the program's own URI scheme serving the compiled-in page,
// and the rules that keep the web view on that page. Main thread only.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/app_context.hpp"

namespace orbitfolio::platform {

inline constexpr const char* kPageScheme = "orbitfolio";

// "orbitfolio://app/<page>".
std::string page_uri(const std::string& page);

// Whether `uri` is on the program's own scheme. A null URI is not.
bool is_own_uri(const char* uri);

// A new web context (the caller owns it): our scheme answered from `assets` (which must
// outlive the context) and treated as secure, the web process sandboxed, and, in the automation
// build only, WebDriver allowed. Each web view gets its own, so that releasing the view with
// its context ends the web engine's processes.
WebKitWebContext* prepare_web_context(const AppContext& context, const AssetStore& assets);

// Keeps `view` on our own scheme: navigations and new windows elsewhere are refused, and a
// content blocker on `content` refuses every subresource that is not ours. Loads `uri` once the
// blocker is in place; when the blocker cannot be made, a diagnostic line says why and the page
// loads without it (navigation stays confined either way, and the page itself names nothing
// remote).
void confine_and_load(WebKitWebView* view, WebKitUserContentManager* content, const std::string& uri);

}  // namespace orbitfolio::platform
