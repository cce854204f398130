#pragma once

// Handing a local file to the desktop: open it with its default application, or show it
// selected in the file manager. Main thread only; both return at once and report failures as
// a German message to `done` (empty on success), also on the main thread.

#include <functional>
#include <string>

#include <glib.h>

namespace orbitfolio::platform {

using LaunchDone = std::function<void(const std::string& failure)>;

// Why the desktop could not hand a file or folder on, as a German sentence for the person in
// front of it: GIO's own messages are English and name its internals. `error` may be null.
std::string launch_failure_text(const GError* error);

void open_with_default_application(const std::string& local_path, LaunchDone done);

// Asks the file manager over the session bus (org.freedesktop.FileManager1.ShowItems) to show
// the file selected; a desktop without such a file manager gets the file's folder opened.
void show_in_file_manager(const std::string& local_path, LaunchDone done);

}  // namespace orbitfolio::platform
