#pragma once

// The desktop program's background loop: the engine's loop (`run_forever`, with the folder
// watcher: a run every 30 s, and one as soon as a local change has settled) with two things of
// the desktop's own: a run at once when asked (right after a successful login, when the
// network comes back), and none while the service cannot be reached. Offline is a state of
// the desktop, not a run failing every 30 s.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "main/app_state.hpp"
#include "sync_engine/background_loop.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {

class BackgroundSync {
 public:
  // `before_cycle`, when set, is called at the start of every cycle (tests count cycles).
  BackgroundSync(std::shared_ptr<AppState> state, SyncEnvironment environment,
                 std::chrono::milliseconds interval = kBackgroundInterval,
                 std::function<void()> before_cycle = {});
  // With the loop's options as given (tests: the settle time, a watcher that fails); the
  // offline gate and the wake are added, and the folder is always watched.
  BackgroundSync(std::shared_ptr<AppState> state, SyncEnvironment environment, LoopOptions options);

  // Runs cycles on the calling thread until `stop` is requested. A cycle starts a run when the
  // configuration is signed in, the service is reachable (AppState::offline is false) and no
  // other run is going; a failed run writes "Sync-Fehler: {}" to standard error.
  void run(std::stop_token stop);

  // Any thread: the waiting loop starts its next cycle now instead of after the interval. A
  // wake while a cycle runs is kept for the moment it ends, so a login during a run is not lost.
  void wake();

 private:
  std::shared_ptr<AppState> state_;
  SyncEnvironment environment_;
  LoopOptions options_;
};

}  // namespace orbitfolio
