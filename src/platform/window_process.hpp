#pragma once

// The window in a process of its own. Once a library is mapped and its types are registered it
// stays in a process for good: a program that showed its page once kept WebKit, JavaScriptCore,
// the speech voices and Mesa's renderer (some 75 MiB) for the rest of the session, although it
// sat in the tray again a minute later. So the program starts itself again with
// "--window-process" when the window is to be shown, and that process ends once the window has
// been hidden for the described while: the program itself never loads the web engine.
//
// The two talk over a socket pair that the window process inherits as descriptor 3, one JSON
// object per line, on each side's GLib main loop:
//   program -> window:  {"op":"show","startup_id":…} {"op":"hide"} {"op":"focus","time":…}
//                       {"op":"unminimize"} {"op":"reply","id":N,"ok":…,"json"|"message":…}
//   window -> program:  {"op":"call","id":N,"name":…,"args":…} {"op":"close"}
// Every page call is answered in the program, by the same dispatcher as before; the window
// process only draws. It ends when the program ends (the socket closes, and the kernel ends it
// if the program was killed).
//
// Main thread only, except where a member says "any thread".

#include <gio/gio.h>
#include <glib.h>

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace orbitfolio::platform {

// The switch that makes a start of the program its window process. Not for users.
inline constexpr const char* kWindowProcessSwitch = "--window-process";
// The descriptor the window process finds its end of the socket pair at, and the page module
// the program opened when it started.
inline constexpr int kWindowProcessFd = 3;
inline constexpr int kWebModuleFd = 4;

class WindowChannel;

// The program's side: a Window whose page lives in the window process, started on the first
// show and ended once hidden for `release_after_seconds` while `page_busy` does not object.
class WindowProcess final : public Window {
 public:
  struct Hooks {
    // The user asked to close the window; returns whether it stays (hidden or not).
    std::function<bool(WindowProcess&)> on_close_request;
    // Asked before the hidden window's process is ended; true keeps it for another while.
    std::function<bool()> page_busy;
  };

  // `dispatcher` must outlive the object.
  WindowProcess(std::string label, int release_after_seconds, const CommandDispatcher& dispatcher,
                Hooks hooks);
  ~WindowProcess() override;

  const std::string& label() const override { return label_; }
  // Starts the window process when there is none. Errors: it cannot be started.
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> hide() override;

  // Whether a window process runs now; for tests and diagnostics.
  bool running() const { return channel_ != nullptr; }

 private:
  Result<void> start();
  void end_window_process();
  bool close_request_keeps_window();
  void send(const std::string& op);
  void received(const std::string& line);
  void answer_call(long long id, const std::string& name, std::string args);
  void ended();
  void stop_release_timer();
  void start_release_timer();

  std::string label_;
  int release_after_seconds_;
  const CommandDispatcher& dispatcher_;
  Hooks hooks_;
  // How long a window process whose socket was closed may take to end before it is killed.
  static constexpr guint kEndGraceSeconds = 10;

  int module_fd_;  // the page module as it was when the program started; -1 if none
  std::unique_ptr<WindowChannel> channel_;
  GSubprocess* child_ = nullptr;  // the window process of channel_, while the program keeps it
  uint64_t generation_ = 0;       // counts window processes: replies go only to the one that asked
  guint release_timer_ = 0;
  std::string last_startup_id_;
  // Replies of calls still under way hold this, not the object: a reply may come from a worker
  // thread after the window process has gone.
  std::shared_ptr<WindowProcess*> self_;
};

// The window process's whole life: builds the window on the socket at `fd`, shows it when the
// program asks and ends with status 0 when told to or when the program is gone. Errors (no
// display, no socket at `fd`) end it with status 2 after a diagnostic line.
[[noreturn]] void run_window_process(int fd);

}  // namespace orbitfolio::platform
