// The desktop program: loads the configuration, makes the long-lived state, registers the
// program's reactions with the window shell and hands the main thread to its event loop. The
// process ends through the tray's "Beenden" (status 0), a failed start (status 101), or at once
// with status 0 when the program already runs in this user session (it is then asked to show
// its window, unless this is the start at login).
//
// Arguments: "--autostart" (the login's autostart entry: stay in the tray when signed in);
// the automation build also takes "--automation" (WebKitWebDriver). Others are ignored. The
// program starts itself again with "--window-process" as its window's process.

#include <chrono>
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
#include "main/background_sync.hpp"
#include "main/commands.hpp"
#include "main/desktop_status.hpp"
#include "platform/app_context.hpp"
#include "platform/network_watch.hpp"
#include "platform/shell.hpp"
#include "platform/window_process.hpp"
#include "sync_engine/background_loop.hpp"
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

// Cheap: atomics and three short text copies; the tray and notifications lag a run by at most
// this much.
constexpr std::chrono::milliseconds kStatusPoll{500};

#ifdef ORBITFOLIO_TEST_QUICK_PAGE_RELEASE
// The test variant releases the hidden window's page after moments, not a minute.
constexpr int kReleasePageAfterSeconds = 2;
#else
constexpr int kReleasePageAfterSeconds = 60;
#endif

struct StartOptions {
  bool autostart = false;
  bool automation = false;
};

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

// Tray and notifications follow every run, whoever started it.
void follow_runs(App& app, std::shared_ptr<AppState> state) {
  auto watch = std::make_shared<orbitfolio::StatusWatch>();
  auto look = [&app, state, watch] {
    const orbitfolio::Surroundings around{.signed_in = state->config->copy().is_signed_in(),
                                          .offline = state->offline.load()};
    const auto& progress = state->progress;
    const auto update = watch->observe(progress->snapshot(), progress->take_conflicts(), around);
    if (update.tray) app.set_tray_status(update.tray->look, orbitfolio::tray_title(*update.tray));
    for (const auto& notice : update.notices) app.notify(notice);
    if (auto notice = watch->observe_watch_fallback(progress->watch_fallback(), around.signed_in)) {
      app.notify(*notice);
    }
  };
  look();
  app.every(kStatusPoll, look);
}

// The start-up sequence; returns only when start-up fails or another instance took the start.
int start_up(const StartOptions& options) {
  // First of all: a second start must not load anything or touch the display's windows.
  auto created = orbitfolio::platform::Shell::create({.unique = !options.automation,
                                                      .show_running = !options.autostart,
                                                      .software_rendering = !options.automation});
  if (!created) {
    write_diagnostic("Die Anwendung kann nicht erstellt werden: " + created.error());
    return 101;
  }
  if (!created->has_value()) return 0;
  auto& shell = **created;

  orbitfolio::tighten_config_directory();
  auto checked_config = AppConfig::load_checked();
  if (!checked_config) write_diagnostic(checked_config.error());
  AppConfig startup_config = checked_config ? *checked_config : AppConfig{};
  auto progress = std::make_shared<orbitfolio::SyncProgress>();
  auto setup_progress = progress;

  auto state = std::make_shared<AppState>(progress, startup_config);
  shell.manage(state);
  auto background_loop = std::make_shared<orbitfolio::BackgroundSync>(state, sync_environment(*state));

  auto commands = std::make_shared<orbitfolio::CommandHandler>(
      state, orbitfolio::CommandEnvironment{
                 orbitfolio::kBaseUrl, {}, [background_loop] { background_loop->wake(); }});
  shell.set_command_dispatcher([commands](const std::string& name, std::string args,
                                          std::shared_ptr<orbitfolio::CallingWindow> window,
                                          std::function<void(orbitfolio::CommandReply)> reply) {
    return commands->dispatch(name, std::move(args), std::move(window), std::move(reply));
  });

  shell.on_window_event(on_window_event);
  shell.on_activate(show_main_window);
  // A page that follows a run keeps its view until the run ends.
  shell.keep_page_while([progress] { return progress->running.load(); });

  auto background = std::make_shared<std::stop_source>();
  shell.setup([config = std::move(startup_config), progress = std::move(setup_progress), background,
               background_loop, autostart = options.autostart](App& app) mutable -> Result<void> {
    // The window icon belongs to the program's description; a build without it must not start.
    if (!app.has_default_window_icon()) return Error{"no default window icon"};
    auto tray = app.create_tray({
        .id = "main-tray",
        .tooltip = orbitfolio::kProductName,
        .items = {{"open", "Öffnen"}, {"sync", "Jetzt synchronisieren"}, {"", ""}, {"quit", "Beenden"}},
        .on_menu = on_tray_menu,
    });
    if (!tray) return tray;

    const auto state = app.state<AppState>();
    follow_runs(app, state);

    // Started from the menu, the user wants to see the window; at login only to sign in.
    if (!autostart || !config.is_signed_in()) {
      if (Window* window = app.window(kMainWindow)) {
        (void)window->show();
        (void)window->set_focus();
      }
    }

    // Offline is decided before the first cycle asks: the first answer comes within moments,
    // and a run started meanwhile only fails as it would have without the watch.
    orbitfolio::platform::watch_service_reachability(
        orbitfolio::kBaseUrl, [state, background_loop](bool reachable) {
          const bool was_offline = state->offline.exchange(!reachable);
          // Changes made offline go up as soon as the service can be reached again.
          if (was_offline && reachable) background_loop->wake();
        });
    start_detached("Sync-Fehler",
                   [background_loop, stop = background->get_token()] { background_loop->run(stop); });

    config = AppConfig{};
    progress.reset();
    return {};
  });

  auto context = orbitfolio::platform::build_app_context();
  if (!context) {
    write_diagnostic("Der Anwendungskontext kann nicht erstellt werden: " + context.error());
    return 101;
  }
  context->automation = options.automation;
  context->window.release_page_after_seconds = kReleasePageAfterSeconds;

  auto app = shell.build(std::move(context).value());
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

int main(int argc, char** argv) {
  // The window process of a running program (see window_process.hpp): nothing of the
  // program's own start may run, above all not the claim on the application id.
  if (argc == 2 && std::string_view(argv[1]) == orbitfolio::platform::kWindowProcessSwitch) {
    (void)orbitfolio::make_process_undumpable();  // the page holds the app password while it is typed
    orbitfolio::platform::run_window_process(orbitfolio::platform::kWindowProcessFd);
  }
  StartOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--autostart") options.autostart = true;
#ifdef ORBITFOLIO_ACCEPT_AUTOMATION_SWITCH
    // Only the automation build takes this: WebKitWebDriver starts it with it.
    if (argument == "--automation") options.automation = true;
#endif
  }
  // First of all: a core file or another process of this user could otherwise read the app
  // password and the token out of this one. The web view's own processes are started with
  // execve and are not covered; the page holds the app password only until it is sent.
  (void)orbitfolio::make_process_undumpable();
  try {
    return start_up(options);
  } catch (const std::exception& e) {
    write_diagnostic(std::string("Start abgebrochen: ") + e.what());
    return 101;
  }
}
