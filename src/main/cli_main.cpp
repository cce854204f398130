// orbitfolio-sync: the same engine, configuration, cache index and secret-store entry as the
// desktop program, for headless machines and scripts.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.hpp"
#include "common/secrets.hpp"
#include "common/strict_json.hpp"
#include "common/terminal_text.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "sync_engine/background_loop.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Aufruf: orbitfolio-sync BEFEHL [OPTIONEN]\n"
    "\n"
    "Befehle:\n"
    "  login --email ADRESSE [--folder ORDNER]\n"
    "                 anmelden; das App-Passwort wird von der Standardeingabe gelesen\n"
    "  logout         abmelden (lokale Dateien bleiben erhalten)\n"
    "  sync [--verify]\n"
    "                 einmal synchronisieren (Strg+C bricht ab); --verify liest jede Datei\n"
    "                 ganz, auch wenn Größe und Zeitstempel unverändert sind\n"
    "  status [--json]\n"
    "                 Anmeldung, Konto, Sync-Ordner und Feed-Position zeigen\n"
    "  daemon         alle 30 Sekunden und kurz nach jeder Änderung im Sync-Ordner\n"
    "                 synchronisieren, bis SIGINT oder SIGTERM\n"
    "\n"
    "  --help         diese Hilfe\n"
    "  --version      Version zeigen\n";

// The one run of this process, for the signal handler: cancelling is an atomic store.
std::atomic<SyncProgress*> g_progress{nullptr};
std::atomic<int> g_interrupts{0};

// The first signal asks the run to cancel, which it sees between entries and transfers. A
// run can wait where it looks at nothing (for config.lock that another program holds, say):
// the second signal, or a first one while no run is going that could be cancelled, ends the
// process at once with the shell's status for a signal.
void on_interrupt(int signal_number) {
  SyncProgress* p = g_progress.load();
  if (g_interrupts.fetch_add(1) >= 1 || !p || !p->running) ::_exit(128 + signal_number);
  p->cancel_requested = true;
}

// Names, folders and messages come from the service, the configuration and the folder; on a
// terminal their control characters are shown escaped, so they cannot command it.
std::string out_text(const std::string& text) {
  return for_terminal(STDOUT_FILENO, text);
}
std::string err_text(const std::string& text) {
  return for_terminal(STDERR_FILENO, text);
}

int usage_error(const std::string& message) {
  std::cerr << "orbitfolio-sync: " << err_text(message) << "\n\n" << kUsageText;
  return kUsage;
}

std::shared_ptr<AppState> load_state() {
  return std::make_shared<AppState>(std::make_shared<SyncProgress>(), AppConfig::load());
}

CommandHandler handler_for(const std::shared_ptr<AppState>& state) {
  return CommandHandler(state, CommandEnvironment{kBaseUrl, {}, {}});
}

SyncEnvironment sync_environment(const std::shared_ptr<AppState>& state) {
  SyncEnvironment env;
  env.base_url = kBaseUrl;
  env.live_config = state->config;
  return env;
}

// One line from standard input; on a terminal after a prompt, without echo.
std::optional<std::string> read_app_password() {
  const bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::cerr << "App-Passwort: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!got && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int do_login(const std::vector<std::string>& args) {
  std::optional<std::string> email;
  std::optional<std::string> folder;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if ((option == "--email" || option == "--folder") && i + 1 < args.size()) {
      auto& target = option == "--email" ? email : folder;
      target = args[i + 1];
      ++i;
    } else {
      return usage_error("unbekannte Option für login: " + args[i]);
    }
  }
  if (!email) return usage_error("login braucht --email ADRESSE");
  auto state = load_state();
  auto handler = handler_for(state);
  if (folder && !folder->empty() && folder->front() != '/' && folder->front() != '~') {
    // A folder typed on the command line means the one below the working directory; stored
    // as typed, it would name another place for every later run.
    std::error_code ec;
    folder = std::filesystem::absolute(*folder, ec).lexically_normal().string();
  }
  if (!folder) {
    // Like the page: the configured folder stays; a first login suggests the default one.
    folder = state->config->copy().local_folder.empty()
                 ? nlohmann::json::parse(handler.call("default_local_folder").json).get<std::string>()
                 : "";
  }
  auto password = read_app_password();
  if (!password) {
    std::cerr << "orbitfolio-sync: kein App-Passwort auf der Standardeingabe\n";
    return kFailed;
  }
  nlohmann::json request = {{"email", *email}, {"appPassword", *password}, {"localFolder", *folder}};
  secure_wipe(*password);
  std::string request_text = request.dump();
  secure_wipe(request["appPassword"].get_ref<std::string&>());
  const CommandReply reply = handler.call("login", request_text);
  secure_wipe(request_text);
  if (!reply.ok) {
    std::cerr << err_text(reply.message) << "\n";
    return kFailed;
  }
  const AppConfig c = state->config->copy();
  std::cout << out_text("Angemeldet als " + (c.display_name.empty() ? c.username : c.display_name) + " (" +
                        (c.customer_name.empty() ? "" : c.customer_name + " · ") +
                        "Kunden-ID: " + std::to_string(c.customer_id) + "). Sync-Ordner: " + c.local_folder)
            << "\n";
  return kOk;
}

// A broken config.json reads as "not signed in" everywhere else; here the user learns why.
bool report_broken_config() {
  auto checked = AppConfig::load_checked();
  if (checked) return false;
  std::cerr << checked.error() << "\n";
  return true;
}

int do_logout() {
  auto state = load_state();
  const CommandReply reply = handler_for(state).call("logout");
  if (!reply.ok) {
    std::cerr << err_text(reply.message) << "\n";
    return kFailed;
  }
  std::cout << "Abgemeldet.\n";
  return kOk;
}

int do_status(const std::vector<std::string>& args) {
  const bool as_json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !as_json) return usage_error("unbekannte Option für status: " + args[0]);
  if (report_broken_config()) return kFailed;
  auto state = load_state();
  if (as_json) {
    // JSON escapes C0 controls but carries C1 ones (U+009B is CSI to many terminals) raw.
    std::cout << out_text(handler_for(state).call("get_config").json) << "\n";
    return kOk;
  }
  const AppConfig c = state->config->copy();
  std::cout << "Angemeldet:    " << (c.is_signed_in() ? "ja" : "nein") << "\n"
            << "Konto:         "
            << out_text(c.username + (c.display_name.empty() ? "" : " (" + c.display_name + ")")) << "\n"
            << "Kunde:         "
            << out_text(c.customer_name +
                        (c.customer_id ? " · Kunden-ID: " + std::to_string(c.customer_id) : ""))
            << "\n"
            << "Sync-Ordner:   " << out_text(c.local_folder) << "\n"
            << "Feed-Position: " << c.last_seen_revision << "\n";
  return kOk;
}

std::string phase_label(const std::string& phase) {
  if (phase == "idle") return "bereit";
  if (phase == "downloading") return "lädt herunter";
  if (phase == "uploading") return "lädt hoch";
  if (phase == "done") return "fertig";
  if (phase == "error") return "Fehler";
  if (phase == "cancelled") return "abgebrochen";
  return phase;
}

std::string byte_text(uint64_t bytes) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buffer[64];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  }
  return buffer;
}

void draw_progress(const SyncStatusDto& s) {
  std::string line = std::to_string(s.processed);
  if (s.total) line += " / " + std::to_string(s.total);
  line += " · " + phase_label(s.phase);
  if (s.bytes) line += " · " + byte_text(s.bytes);
  if (!s.current.empty()) line += " · " + escape_control_characters(s.current);
  if (line.size() > 200) line = line.substr(0, 200);
  std::cerr << "\r" << line << "\x1b[K" << std::flush;
}

int do_sync(bool verify) {
  if (report_broken_config()) return kFailed;
  auto state = load_state();
  const AppConfig config = state->config->copy();
  if (!config.is_signed_in()) {
    std::cerr << "Nicht angemeldet: zuerst 'orbitfolio-sync login --email ADRESSE'.\n";
    return kFailed;
  }
  g_progress = state->progress.get();
  ::signal(SIGINT, on_interrupt);
  ::signal(SIGTERM, on_interrupt);

  std::atomic<bool> finished{false};
  std::thread painter;
  if (::isatty(STDERR_FILENO)) {
    painter = std::thread([&] {
      while (!finished) {
        draw_progress(state->progress->snapshot());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      draw_progress(state->progress->snapshot());
      std::cerr << "\n";
    });
  }
  SyncEnvironment environment = sync_environment(state);
  environment.verify = verify;
  SyncEngine engine(config, state->progress, std::move(environment));
  auto result = engine.full_sync();
  finished = true;
  if (painter.joinable()) painter.join();
  g_progress = nullptr;
  if (!result) {
    std::cerr << err_text(result.error()) << "\n";
    return kFailed;
  }
  std::cout << out_text(*result) << "\n";
  return kOk;
}

// How long the daemon waits, after the signal to stop, for a run to end by being cancelled.
constexpr auto kDaemonStopGrace = std::chrono::seconds(10);

int do_daemon() {
  // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
  // SIGUSR1 is the loop's word that it has ended.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t signals = stop_signals;
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto state = load_state();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const pthread_t waiter = pthread_self();
  std::jthread loop([state, done, waiter](std::stop_token stop) {
    LoopOptions options;
    // Another process (a login from this tool, say) may have changed the file.
    options.before_cycle = [&state] { state->config->replace(AppConfig::load()); };
    options.watch_folder = true;
    run_forever(state->progress, state->config, sync_environment(state), stop, options);
    done->set_value();
    pthread_kill(waiter, SIGUSR1);
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  state->progress->cancel_requested = true;
  loop.request_stop();
  // A transfer in progress ends at the next entry; a run that takes longer, or waits where it
  // does not look at the cancel flag, is cut off after the grace period or by a second signal.
  // The next run cleans up after it and converges.
  const auto deadline = std::chrono::steady_clock::now() + kDaemonStopGrace;
  while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) ::_exit(kOk);
    const timespec wait{static_cast<time_t>(left.count() / 1000),
                        static_cast<long>(left.count() % 1000) * 1000000};
    const int got = sigtimedwait(&signals, nullptr, &wait);
    if (got == SIGINT || got == SIGTERM) ::_exit(128 + got);
  }
  return kOk;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("kein Befehl angegeben");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsageText;
    return kOk;
  }
  if (command == "--version") {
    std::cout << "orbitfolio-sync " << kVersion << "\n";
    return kOk;
  }
  if (command == "login") return do_login(args);
  const auto no_args = [&](int (*body)()) {
    return args.empty() ? body() : usage_error("zu viele Argumente");
  };
  if (command == "logout") return no_args(do_logout);
  if (command == "sync") {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--verify")) {
      return usage_error(args.size() > 1 ? "zu viele Argumente" : "unbekannte Option für sync: " + args[0]);
    }
    return do_sync(!args.empty());
  }
  if (command == "daemon") return no_args(do_daemon);
  if (command == "status") return do_status(args);
  return usage_error("unbekannter Befehl: " + command);
}

}  // namespace
}  // namespace orbitfolio

int main(int argc, char** argv) {
  // First of all: a core file or another process of this user could otherwise read the app
  // password and the token out of this one.
  (void)orbitfolio::make_process_undumpable();
  try {
    return orbitfolio::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orbitfolio-sync: " << orbitfolio::err_text(e.what()) << "\n";
    return 1;
  }
}
