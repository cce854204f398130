#pragma once

// The twelve commands that the page calls through the bridge: the ten of the page's first
// design, and two that let the window tell what happens in the background (`explain_failure`,
// `sync_overview`). Dispatch happens on the caller's
// (main) thread and only matches the name; decoding, the command body and the reply run on a
// worker thread, so the main thread never waits for a lock, the disk or the network.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api_client/api_client.hpp"
#include "common/result.hpp"
#include "main/app_state.hpp"

namespace orbitfolio {

// A sync folder given as a relative path is refused with this text; "~" is expanded.
inline constexpr const char* kRelativeFolderMessage =
    "Bitte einen absoluten Ordnerpfad angeben (z. B. /home/name/Orbitfolio).";

// A login answer without a customer number (0) is refused with this text.
inline constexpr const char* kNoCustomerMessage =
    "Login fehlgeschlagen: Die Antwort des Dienstes enthält keine Kundennummer.";

// One call's outcome as the page receives it: a JSON value, or the outermost error message.
struct CommandReply {
  bool ok = true;
  std::string json;     // when ok
  std::string message;  // when not ok
};

// The window a call came from; the desktop program supplies it for `hide_to_tray`.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  // Hides the window. Called from a worker thread: the implementation hops to the main thread.
  virtual Result<void> hide() = 0;
};

struct CommandEnvironment {
  std::string base_url;  // the service's origin, as built in
  HttpOptions http;
  // Called on the command's worker thread after a successful login has been saved: the desktop
  // starts the first run at once instead of at the background loop's next cycle.
  std::function<void()> after_login;
};

class CommandHandler {
 public:
  CommandHandler(std::shared_ptr<AppState> state, CommandEnvironment environment);

  // Takes the call when `name` is exactly one of the twelve commands: starts it on a worker
  // thread, which calls `reply` exactly once when it ends. Answers false, and calls nothing,
  // for any other name. `args_json` is the argument object's JSON text (may be empty).
  bool dispatch(const std::string& name, std::string args_json, std::shared_ptr<CallingWindow> window,
                std::function<void(CommandReply)> reply);

  // The same, run on the calling thread and waiting for the answer; for tools and tests. An
  // unknown name answers the not-found message.
  CommandReply call(const std::string& name, const std::string& args_json = "{}",
                    std::shared_ptr<CallingWindow> window = nullptr);

 private:
  std::shared_ptr<AppState> state_;
  CommandEnvironment environment_;
};

// `sync_overview`'s answer: the state in words (as the tray says it), when a run last succeeded,
// the last failure in plain words, and the recent activity, newest first. Keys: "state",
// "last_success_at" (Unix seconds, 0 for never), "now", "last_error", "activities" (objects
// with "kind" — "hochgeladen", "heruntergeladen", "Konfliktkopie", "ignoriert" — "at", "path"
// and, for a conflict copy, "copy", the local path of the user's version), "exclude_file" and
// "watch_hint" (why the background loop walks the folder instead of watching it; empty while
// it watches).
std::string sync_overview_json(const AppState& state);

// "Command {} not found", the bridge's answer for a name no command has.
std::string command_not_found(std::string_view name);

}  // namespace orbitfolio
