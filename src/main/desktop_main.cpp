// The desktop program: loads the configuration, makes the long-lived state, registers the
// program's reactions with the window shell and hands the main thread to its event loop. The
// process ends through the tray's "Beenden" (status 0) or a failed start (status 101).

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/build_config.hpp"
#include "common/diagnostics.hpp"
#include "common/secrets.hpp"
#include "config/app_config.hpp"
#include "config/secret_store.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "platform/app_context.hpp"
#include "platform/shell.hpp"
#include "sync_engine/progress.hpp"
#include "sync_engine/sync_engine.hpp"

namespace {

using orbitfolio::AppConfig;
using orbitfolio::AppState;
using orbitfolio::Error;
using orbitfolio::Result;
using orbitfolio::write_diagnostic;
using orbitfolio::platform::App;
using orbitfolio::platform::Window;
using orbitfolio::platform::WindowEvent;

constexpr const char* kMainWindow = "main";

orbitfolio::SyncEnvironment sync_environment(const AppState& state) {
  orbitfolio::SyncEnvironment environment;
  environment.base_url = orbitfolio::kBaseUrl;
  environment.read_token = orbitfolio::app_password;
  environment.live_config = state.config;
  return environment;
}

// Work that no one waits for; an escaping exception must not take the process down.
template <typename Work>
void start_detached(const char* what, Work work) {
  std::thread([what, work = std::move(work)]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      write_diagnostic(std::string(what) + ": " + e.what());
    } catch (...) {
      write_diagnostic(std::string(what) + ": unbekannter Fehler");
    }
  }).detach();
}

// Show, restore and focus, each asked for whatever became of the one before.
void show_main_window(App& app) {
  Window* window = app.window(kMainWindow);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

// Closing only hides: the program lives on in the tray.
void on_window_event(App&, Window& window, WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::close_requested) {
    event.prevent_close = true;
    (void)window.hide();
  }
}

// "Jetzt synchronisieren", on a worker thread.
void tray_sync_task(App& app) {
  const auto state = app.state<AppState>();
  if (state == nullptr || state->progress->running) return;
  AppConfig config = state->config->copy();
  if (!config.is_signed_in()) {
    // The user then sees the sign-in view instead of a run.
    app.run_on_main([&app] { show_main_window(app); });
    return;
  }
  orbitfolio::SyncEngine engine(std::move(config), state->progress, sync_environment(*state));
  const auto outcome = engine.try_full_sync();
  if (outcome.has_value() && !outcome->has_value()) write_diagnostic("Tray-Sync-Fehler: " + outcome->error());
}

void on_tray_menu(App& app, const std::string& item) {
  if (item == "open") {
    show_main_window(app);
  } else if (item == "sync") {
    start_detached("Tray-Sync-Fehler", [&app] { tray_sync_task(app); });
  } else if (item == "quit") {
    app.request_exit(0);
  }
}

// The start-up sequence; returns only when start-up fails.
int start_up(bool automation) {
  auto checked_config = AppConfig::load_checked();
  if (!checked_config) write_diagnostic(checked_config.error());
  AppConfig startup_config = checked_config ? *checked_config : AppConfig{};
  auto progress = std::make_shared<orbitfolio::SyncProgress>();
  auto setup_progress = progress;

  auto shell = orbitfolio::platform::Shell::create();
  if (!shell) {
    write_diagnostic("Die Anwendung kann nicht erstellt werden: " + shell.error());
    return 101;
  }

  auto state = std::make_shared<AppState>(progress, startup_config);
  shell->manage(state);

  auto commands = std::make_shared<orbitfolio::CommandHandler>(
      state, orbitfolio::CommandEnvironment{orbitfolio::kBaseUrl, {}});
  shell->set_command_dispatcher([commands](const std::string& name, std::string args,
                                           std::shared_ptr<orbitfolio::CallingWindow> window,
                                           std::function<void(orbitfolio::CommandReply)> reply) {
    return commands->dispatch(name, std::move(args), std::move(window), std::move(reply));
  });

  shell->on_window_event(on_window_event);

  auto background = std::make_shared<std::stop_source>();
  shell->setup([config = std::move(startup_config), progress = std::move(setup_progress),
                background](App& app) mutable -> Result<void> {
    // The tray shows the window icon; without it there is nothing to show.
    if (!app.has_default_window_icon()) return Error{"no default window icon"};
    auto tray = app.create_tray({
        .id = "main-tray",
        .tooltip = orbitfolio::kProductName,
        .items = {{"open", "Öffnen"}, {"sync", "Jetzt synchronisieren"}, {"", ""}, {"quit", "Beenden"}},
        .on_menu = on_tray_menu,
    });
    if (!tray) return tray;

    if (!config.is_signed_in()) {
      if (Window* window = app.window(kMainWindow)) {
        (void)window->show();
        (void)window->set_focus();
      }
    }

    const auto state = app.state<AppState>();
    start_detached("Sync-Fehler", [progress, state, stop = background->get_token()] {
      orbitfolio::run_forever(progress, state->config, sync_environment(*state), stop);
    });

    config = AppConfig{};
    progress.reset();
    return {};
  });

  auto context = orbitfolio::platform::build_app_context();
  if (!context) {
    write_diagnostic("Der Anwendungskontext kann nicht erstellt werden: " + context.error());
    return 101;
  }
  context->automation = automation;

  auto app = shell->build(std::move(context).value());
  if (!app) {
    write_diagnostic("Die Anwendung kann nicht erstellt werden: " + app.error());
    return 101;
  }

  (*app)->run([background](std::optional<int> code) {
    // Without a code the request comes from the shell (no window left): the tray keeps the
    // program alive. "Beenden" gives a code.
    if (!code.has_value()) return false;
    background->request_stop();
    return true;
  });
  return 0;  // not reached: the process ends inside run()
}

}  // namespace

#ifdef ORBITFOLIO_ACCEPT_AUTOMATION_SWITCH
int main(int argc, char** argv) {
  // Only the automation build looks at its arguments: WebKitWebDriver starts it with this.
  const bool automation = argc == 2 && std::string_view(argv[1]) == "--automation";
#else
int main() {
  const bool automation = false;
#endif
  // First of all: a core file or another process of this user could otherwise read the app
  // password and the token out of this one. The web view's own processes are started with
  // execve and are not covered; the page holds the app password only until it is sent.
  (void)orbitfolio::make_process_undumpable();
  try {
    return start_up(automation);
  } catch (const std::exception& e) {
    write_diagnostic(std::string("Start abgebrochen: ") + e.what());
    return 101;
  }
}
