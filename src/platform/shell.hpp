#pragma once

// The desktop window shell on GTK 3 and WebKitGTK 4.1: one event loop on the main thread,
// windows built from the compiled-in description, the page-to-core command bridge, a state
// registry, a one-time setup hook, the tray icon and exit requests. The program's own reactions
// (what a close request or a tray choice does) are hooks handed in by the caller.
//
// Threads: everything here runs on, and must be called from, the main thread, except where a
// member says "any thread".

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "main/commands.hpp"
#include "main/desktop_status.hpp"
#include "platform/app_context.hpp"

namespace orbitfolio::platform {

class App;

// A window of the program, alive until the process ends. Requests to the window system are
// asynchronous and can fail only when the window no longer exists.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> hide() = 0;
};

struct WindowEvent {
  enum class Kind { close_requested };
  Kind kind;
  // A hook sets this to keep the window; otherwise a close request destroys it.
  bool prevent_close = false;
};

// Takes every page call: answers whether it took the call; when it did, it calls `reply`
// exactly once, from any thread.
using CommandDispatcher =
    std::function<bool(const std::string& name, std::string args_json, std::shared_ptr<CallingWindow> window,
                       std::function<void(CommandReply)> reply)>;
using WindowEventHook = std::function<void(App&, Window&, WindowEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;
// Decides an exit request; a request without a code comes from the shell itself (e.g. when no
// window is left). Returns whether the process may end.
using ExitRule = std::function<bool(std::optional<int> code)>;

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
};

struct TrayDescription {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // Called on the main thread with the id of the chosen item.
  std::function<void(App&, const std::string& item_id)> on_menu;
};

// How this start meets a program already running in the same user session.
struct InstanceOptions {
  // One program per user session: a later start hands over to the running one and ends.
  bool unique = true;
  // What a later start asks of the running one: to show its window (a start from the menu),
  // or nothing (a start at login, which leaves a running program in the tray).
  bool show_running = true;
  // Keep OpenGL out of the process (GDK_GL=disable, unless the user set GDK_GL) and let the
  // page render in software: Mesa's software renderer with LLVM would cost a program that
  // mostly sits in the tray some 28 MiB. WebDriver's screenshots need WebKit's accelerated
  // mode, so the automation build keeps it.
  bool software_rendering = true;
};

// Registrations made before the application exists, in the order the program makes them.
class Shell {
 public:
  // Initialises GTK without looking at the command line, and claims the application id on the
  // session bus. nullopt: another instance of this user session holds it and has been asked as
  // `options` say; the caller ends with status 0. Fails when there is no display. Without a
  // session bus every start runs on its own.
  static Result<std::optional<Shell>> create(const InstanceOptions& options);

  // Keeps one value per type for the life of the process; a second value of a type replaces
  // the first.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  void set_command_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }
  void on_window_event(WindowEventHook hook) { window_hook_ = std::move(hook); }
  void setup(SetupHook hook) { setup_hook_ = std::move(hook); }
  // Called on the main thread when a later start or a click on a notification asks for the
  // program.
  void on_activate(std::function<void(App&)> hook) { activate_hook_ = std::move(hook); }
  // Asked before a hidden window's page is released; true keeps it for another while (a run
  // that the page may be following).
  void keep_page_while(std::function<bool()> busy) { page_busy_ = std::move(busy); }

  // Creates the windows of the context (hidden unless described visible), their web views and
  // the page scheme. Errors name what could not be made.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  explicit Shell(void* application) : application_(application) {}
  void* application_;  // the GtkApplication that holds the id; owned for the process
  std::unordered_map<std::type_index, std::any> states_;
  CommandDispatcher dispatcher_;
  WindowEventHook window_hook_;
  SetupHook setup_hook_;
  std::function<void(App&)> activate_hook_;
  std::function<bool()> page_busy_;
  friend class App;
};

class App {
 public:
  virtual ~App() = default;

  // Runs the setup hook, then the event loop. Never returns: the process ends inside the loop
  // through an exit request that `rule` lets through, or with status 101 after a diagnostic
  // when the setup hook fails.
  [[noreturn]] virtual void run(ExitRule rule) = 0;

  // nullptr when there is no window of that label.
  virtual Window* window(std::string_view label) = 0;

  // The value registered for T, or nullptr. Any thread.
  template <typename T>
  std::shared_ptr<T> state() const {
    const auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

  virtual bool has_default_window_icon() const = 0;

  // Builds the tray icon and its menu. Errors: an item, the menu or the icon cannot be made.
  // Without an indicator library on the system the program goes on without a tray: that is a
  // diagnostic line, not an error.
  virtual Result<void> create_tray(TrayDescription tray) = 0;

  // Switches the tray's image and title; nothing when the program runs without a tray.
  virtual void set_tray_status(TrayLook look, const std::string& title) = 0;

  // Shows a desktop notification through the session's notification service; a click on it
  // activates the program (Shell::on_activate). Without such a service nothing is shown.
  virtual void notify(const DesktopNotice& notice) = 0;

  // Calls `work` on the main thread every `interval` until the process ends.
  virtual void every(std::chrono::milliseconds interval, std::function<void()> work) = 0;

  // Asks to end the process; the exit rule decides. Returns only when refused.
  virtual void request_exit(std::optional<int> code) = 0;

  // Queues `work` for the main thread. Any thread.
  virtual void run_on_main(std::function<void()> work) = 0;

 protected:
  explicit App(std::unordered_map<std::type_index, std::any> states) : states_(std::move(states)) {}

 private:
  const std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace orbitfolio::platform
