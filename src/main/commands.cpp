#include "main/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/fs_util.hpp"
#include "common/os_error.hpp"
#include "common/secrets.hpp"
#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "config/secret_store.hpp"
#include "db/cache_index.hpp"
#include "main/desktop_status.hpp"
#include "main/failure_text.hpp"
#include "sync_engine/exclude_list.hpp"
#include "sync_engine/sync_engine.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNull = "null";

// The text written into a new sync folder: ten lines, each ending with a line feed.
constexpr std::string_view kReadme =
    "Orbitfolio Cloud Sync\n"
    "=====================\n"
    "\n"
    "Dieser Ordner spiegelt deine Cloud. Es gibt zwei Bereiche:\n"
    "\n"
    "  company/  \u2013 Firmen-Cloud (sichtbar f\u00fcr alle Mitarbeiter mit Berechtigung)\n"
    "  user/     \u2013 pers\u00f6nliche Bereiche (jeder Nutzer hat einen eigenen Unterordner)\n"
    "\n"
    "Dateien direkt in diesem Wurzelordner werden NICHT synchronisiert.\n"
    "Bitte alles, was hochgeladen werden soll, in 'company/' oder 'user/<deine-id>/' ablegen.\n";

CommandReply ok(std::string json_text) {
  return CommandReply{true, std::move(json_text), {}};
}
CommandReply failed(std::string message) {
  return CommandReply{false, {}, std::move(message)};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The page's argument object, decoded one key at a time in the command's order.
class Arguments {
 public:
  Arguments(std::string command, const std::string& args_json) : command_(std::move(command)) {
    if (args_json.empty()) return;  // no argument object: every key is missing
    auto parsed = parse_strict_json(args_json);
    if (parsed && parsed->is_object()) object_ = std::move(*parsed);
  }

  Result<const json*> find(std::string_view key) const {
    const auto it = object_.find(std::string(key));
    if (it == object_.end()) {
      return Error{
          invalid_args(key, command_, "command " + command_ + " missing required key " + std::string(key))};
    }
    return &*it;
  }

  Result<std::string> text(std::string_view key) const {
    auto value = find(key);
    if (!value) return Error{value.error()};
    if (!(*value)->is_string()) {
      return Error{invalid_args(
          key, command_, std::string("invalid type: ") + (*value)->type_name() + ", expected a string")};
    }
    return (*value)->get<std::string>();
  }

  Result<AppConfig> config(std::string_view key) const {
    auto value = find(key);
    if (!value) return Error{value.error()};
    auto decoded = config_from_json(**value);
    if (!decoded) return Error{invalid_args(key, command_, decoded.error())};
    return decoded;
  }

 private:
  std::string command_;
  json object_ = json::object();
};

std::string default_local_folder() {
  std::optional<std::string> base = env_var("HOME");
  if (!base) base = env_var("USERPROFILE");
  if (!base) base = ".";
  return utf8_lossy(join_path(*base, "Orbitfolio-Cloud"));
}

// Only an absolute folder names the same place from every program and working directory; "~"
// is the user's shorthand for the home directory. The empty text keeps the configured folder.
Result<std::string> absolute_folder(const std::string& typed) {
  std::string path;
  if (typed.empty() || typed.front() == '/') {
    path = typed;
  } else if (auto home = env_var("HOME");
             (typed == "~" || typed.starts_with("~/")) && home && home->starts_with("/")) {
    path = join_path(*home, typed.substr(1));
  } else {
    return Error{kRelativeFolderMessage};
  }
  if (path.empty()) return path;
  path = fs::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Writes the folder's read-me only where none exists; O_EXCL keeps even a racing one intact.
void write_readme_if_missing(const fs::path& folder) {
  const auto path = folder / "README.txt";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, kReadme.data(), kReadme.size());
  ::close(fd);
}

Result<void> prepare_folder(const std::string& local_folder) {
  std::error_code ec;
  fs::create_directories(local_folder, ec);
  if (ec && !fs::is_directory(local_folder)) {
    return Error{"Sync-Ordner konnte nicht angelegt werden (" + local_folder + "): " + os_error_message(ec)};
  }
  fs::create_directories(fs::path(local_folder) / "company", ec);
  fs::create_directories(fs::path(local_folder) / "user", ec);
  write_readme_if_missing(local_folder);
  return {};
}

}  // namespace

namespace {

const char* activity_label(Activity::Kind kind) {
  switch (kind) {
    case Activity::Kind::uploaded:
      return "hochgeladen";
    case Activity::Kind::downloaded:
      return "heruntergeladen";
    case Activity::Kind::conflict_copy:
      return "Konfliktkopie";
    case Activity::Kind::ignored:
      return "ignoriert";
  }
  return "";
}

}  // namespace

std::string sync_overview_json(const AppState& state) {
  const SyncProgress& progress = *state.progress;
  const Surroundings around{.signed_in = state.config->copy().is_signed_in(), .offline = state.offline};
  const TrayStatus now = tray_status(progress.snapshot(), around);
  const std::string failure = progress.last_failure();
  json activities = json::array();
  const auto recorded = progress.activities();
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
    json entry = {{"kind", activity_label(it->kind)}, {"at", it->at}, {"path", it->logical_path}};
    if (it->kind == Activity::Kind::conflict_copy) entry["copy"] = it->copy_path;
    activities.push_back(std::move(entry));
  }
  const json overview = {
      {"state", now.text},
      {"last_success_at", progress.last_success_at()},
      {"now", Clock::now_unix()},
      {"last_error", failure.empty() || !around.signed_in ? "" : plain_sync_failure(failure)},
      {"activities", std::move(activities)},
      // Where the user lists names that never go up, so that the page can say.
      {"exclude_file", ExcludeList::user_file_path().string()},
      // Why the folder is walked every cycle instead of watched; empty while it is watched.
      {"watch_hint", around.signed_in ? progress.watch_fallback() : ""}};
  return overview.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandHandler::CommandHandler(std::shared_ptr<AppState> state, CommandEnvironment environment)
    : state_(std::move(state)), environment_(std::move(environment)) {}

namespace {

struct Context {
  std::shared_ptr<AppState> state;
  CommandEnvironment environment;
  std::shared_ptr<CallingWindow> window;
};

SyncEnvironment sync_environment(const Context& c) {
  SyncEnvironment env;
  env.base_url = c.environment.base_url;
  env.http = c.environment.http;
  env.live_config = c.state->config;
  return env;
}

CommandReply login(const Context& c, const Arguments& args) {
  auto email = args.text("email");
  if (!email) return failed(email.error());
  auto app_password = args.text("appPassword");
  if (!app_password) return failed(app_password.error());
  auto typed_folder = args.text("localFolder");
  if (!typed_folder) return failed(typed_folder.error());
  auto local_folder = absolute_folder(*typed_folder);
  if (!local_folder) return failed(local_folder.error());

  auto response = ApiClient::login(c.environment.base_url, *email, *app_password, c.environment.http);
  secure_wipe(*app_password);  // sent once, kept nowhere
  if (!response) return failed(response.error());
  const WipeOnExit wipe_token(response->token);
  // Without a customer number the configuration would read as signed in nowhere: every run
  // would refuse it while the page showed the account.
  if (response->customer_id == 0) return failed(kNoCustomerMessage);

  AppConfig next = c.state->config->copy();
  // A feed position belongs to one account's feed: kept across it, it would hide the new
  // account's files.
  if (next.customer_id != response->customer_id || next.username != *email) next.last_seen_revision = 0;
  next.username = *email;
  next.customer_id = response->customer_id;
  next.display_name = response->display_name;
  next.customer_name = response->customer_name;
  if (!local_folder->empty()) next.local_folder = *local_folder;
  next.sync_company = true;
  next.sync_user = true;

  if (!next.local_folder.empty()) {
    if (auto prepared = prepare_folder(next.local_folder); !prepared) return failed(prepared.error());
  }
  // Choosing a folder at login is what takes up a folder whose path was synced before but
  // which is no longer that folder (replaced, restored, on a new disk). Where the index is
  // busy (a run in another program holds it), the choice is not recorded: the folder is then
  // refused at the next run, as before the login, and a later login records it.
  if (auto index = CacheIndex::open(); index) (void)confirm_folder_choice(*index);
  if (auto stored = store_app_password(next, response->token); !stored) return failed(stored.error());
  if (auto saved = c.state->config->save_and_replace(next); !saved) return failed(saved.error());
  // The button promises "Sync starten": the first run must not wait for the next cycle.
  if (c.environment.after_login) c.environment.after_login();
  return ok(to_compact_json(next));
}

// The page's hint line under "Fehler: …": {"message": text, "login": bool} → the sentence, or
// "" when the message needs no other words (a German text of a command, "Sync läuft bereits.").
CommandReply explain_failure(const Arguments& args) {
  auto message = args.text("message");
  if (!message) return failed(message.error());
  auto login = args.find("login");
  const bool for_login = login && (*login)->is_boolean() && (*login)->get<bool>();
  if (for_login) return ok(json_quote(plain_login_failure(*message)));
  if (failure_kind(*message) == FailureKind::other) return ok(json_quote(""));
  return ok(json_quote(plain_sync_failure(*message)));
}

CommandReply logout(const Context& c) {
  const AppConfig old = c.state->config->copy();
  // A token left in the store would outlive the sign-out unnoticed: say so, and stay signed
  // in so that the logout can be repeated.
  if (auto cleared = clear_app_password(old); !cleared) return failed(cleared.error());
  AppConfig next;
  next.local_folder = old.local_folder;
  if (auto saved = c.state->config->save_and_replace(next); !saved) return failed(saved.error());
  return ok(kNull);
}

CommandReply run_sync_now(const Context& c) {
  if (c.state->progress->running) return failed(kAlreadyRunningMessage);
  SyncEngine engine(c.state->config->copy(), c.state->progress, sync_environment(c));
  auto result = engine.full_sync();
  if (!result) return failed(result.error());
  return ok(json_quote(*result));
}

CommandReply run_command(const std::string& name, const std::string& args_json, const Context& c) {
  const Arguments args(name, args_json);
  if (name == "server_url") return ok(json_quote(c.environment.base_url));
  if (name == "get_config") return ok(to_compact_json(c.state->config->copy()));
  if (name == "default_local_folder") return ok(json_quote(default_local_folder()));
  if (name == "save_config") {
    auto cfg = args.config("cfg");
    if (!cfg) return failed(cfg.error());
    if (auto saved = c.state->config->save_and_replace(*cfg); !saved) return failed(saved.error());
    return ok(kNull);
  }
  if (name == "hide_to_tray") {
    if (!c.window) return failed("Kein Fenster vorhanden");
    if (auto hidden = c.window->hide(); !hidden) return failed(hidden.error());
    return ok(kNull);
  }
  if (name == "login") return login(c, args);
  if (name == "logout") return logout(c);
  if (name == "run_sync_now") return run_sync_now(c);
  if (name == "cancel_sync") {
    c.state->progress->cancel_requested = true;
    return ok(kNull);
  }
  if (name == "sync_status") return ok(to_compact_json(c.state->progress->snapshot()));
  if (name == "explain_failure") return explain_failure(args);
  if (name == "sync_overview") return ok(sync_overview_json(*c.state));
  return failed(command_not_found(name));
}

bool is_command(const std::string& name) {
  static const char* const kNames[] = {"server_url",  "get_config",      "default_local_folder",
                                       "save_config", "hide_to_tray",    "login",
                                       "logout",      "run_sync_now",    "cancel_sync",
                                       "sync_status", "explain_failure", "sync_overview"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

bool CommandHandler::dispatch(const std::string& name, std::string args_json,
                              std::shared_ptr<CallingWindow> window,
                              std::function<void(CommandReply)> reply) {
  if (!is_command(name)) return false;
  Context context{state_, environment_, std::move(window)};
  // Each call on a worker of its own: a run_sync_now that lasts minutes must not hold back a
  // sync_status or cancel_sync made meanwhile.
  std::thread([name, args = std::move(args_json), context = std::move(context), reply = std::move(reply)] {
    CommandReply answer;
    try {
      answer = run_command(name, args, context);
    } catch (const std::exception& e) {
      answer = failed(e.what());
    }
    reply(std::move(answer));
  }).detach();
  return true;
}

CommandReply CommandHandler::call(const std::string& name, const std::string& args_json,
                                  std::shared_ptr<CallingWindow> window) {
  if (!is_command(name)) return failed(command_not_found(name));
  // On the caller's own thread: a tool that exits right after the answer must not leave a
  // worker still tearing down its copies while the process's globals are destroyed.
  try {
    return run_command(name, args_json, Context{state_, environment_, std::move(window)});
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace orbitfolio
