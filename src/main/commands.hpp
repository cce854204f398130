#pragma once

// The ten commands that the page calls through the bridge. Dispatch happens on the caller's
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
};

class CommandHandler {
 public:
  CommandHandler(std::shared_ptr<AppState> state, CommandEnvironment environment);

  // Takes the call when `name` is exactly one of the ten commands: starts it on a worker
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

// "Command {} not found", the bridge's answer for a name no command has.
std::string command_not_found(std::string_view name);

}  // namespace orbitfolio
