#pragma once

// Hands work to the thread that runs the GTK main loop. GTK and WebKit objects may be touched
// only there, while commands, sync runs and tray tasks run on worker threads.

#include <functional>

namespace orbitfolio::platform {

// Queues `work` to run once on the main loop and returns at once. Any thread. `work` must not
// throw; an exception is caught and reported on stderr so it never unwinds into GLib.
void post_to_main(std::function<void()> work);

// Runs `work` on the main loop and waits until it has run. Called on the main thread it runs
// `work` directly, since waiting there would never end.
void run_on_main_and_wait(const std::function<void()>& work);

// True on the thread that initialised the shell (the main loop's thread).
bool on_main_thread();

// Records the calling thread as the main thread; the shell calls it once at start-up.
void mark_main_thread();

}  // namespace orbitfolio::platform
