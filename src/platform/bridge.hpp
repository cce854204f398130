#pragma once

// The page-to-core command bridge: `window.__ORBITFOLIO__.core.invoke(name, args)` in the page
// returns a Promise that resolves with the command's JSON result or rejects with its error
// message as a plain string. The result is parsed in the page from the JSON text the core
// wrote, so objects keep the core's key order. Main thread only; the answers may come from any
// thread.

#include <webkit2/webkit2.h>

#include <memory>

#include "platform/shell.hpp"

namespace orbitfolio::platform {

// Injects the bridge into every top-frame page of `content` and routes each call to
// `dispatcher`. A call is answered only for a page that `view` shows from the program's own
// scheme; any other page's call is rejected. The folder calls of folder_commands.hpp are
// answered here; every other name goes to `dispatcher`, and names it does not take are rejected
// with "Command {} not found". `dispatcher` and `window` must live as long as the view.
// Only the top frame's injected script can call: a call from any other frame is rejected with
// "call refused: not from the page's main frame". False when no key for that could be made.
[[nodiscard]] bool install_bridge(WebKitUserContentManager* content, WebKitWebView* view,
                                  const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window);

}  // namespace orbitfolio::platform
