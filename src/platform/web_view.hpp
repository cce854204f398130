#pragma once

// The window's web view comes from a module of its own, orbitfolio-cloud-sync-web.so, loaded the
// first time the window is shown. A program that only sits in the tray then maps neither WebKit
// nor what WebKit pulls in (JavaScriptCore, speech synthesis voices, ICU data): tens of MiB of
// relocated library pages that no idle tray icon needs. Once loaded, the module stays for the
// life of the process; only the view and its web context come and go.
//
// This header is shared by the program and the module and names no WebKit type, so that the
// program does not link WebKit. Main thread only.

#include <glib-object.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/app_context.hpp"
#include "platform/shell.hpp"

namespace orbitfolio::platform {

struct WebViewRequest {
  const AppContext* context;            // must outlive the view
  const CommandDispatcher* dispatcher;  // must outlive the view
  std::shared_ptr<CallingWindow> window;
  std::function<void()> on_close;  // the page asked to close the view (window.close(), WebDriver)
  // The start page has loaded and been painted (two animation frames after the load, which
  // run only while the view is shown); gets the view. Not called when the view goes first.
  std::function<void(GtkWidget* view)> on_painted;
};

// A new web view (a floating GtkWidget) showing the start page with the bridge installed, and
// its own web context (owned by the caller). Releasing both ends the web engine's processes.
struct WebViewParts {
  GtkWidget* view = nullptr;
  GObject* web_context = nullptr;
};

// The module's entry point, found by this name. Writes `parts`, or `error` and returns false.
using MakeWebViewFunction = bool (*)(const WebViewRequest* request, WebViewParts* parts, std::string* error);
inline constexpr const char* kMakeWebViewSymbol = "orbitfolio_make_web_view";

// The module file, opened for reading (close-on-exec), or -1 when it cannot be found. The program
// opens it when it starts and hands it to each window process: an update that replaces the
// files while the program runs must not put a newer module into an older program.
int open_web_module();
// Loads the module from `fd` (open_web_module's, inherited) instead of looking for it.
void use_web_module(int fd);

// Loads the module (once per process) as use_web_module said, else beside the program, else at
// its installed place relative to the program, and makes a view. Errors: the module cannot be loaded (the
// loader's reason), or the view cannot be made.
Result<WebViewParts> make_web_view(const WebViewRequest& request);

}  // namespace orbitfolio::platform
