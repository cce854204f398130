#include "main/background_sync.hpp"

#include <string>
#include <utility>

#include "common/diagnostics.hpp"

namespace orbitfolio {

BackgroundSync::BackgroundSync(std::shared_ptr<AppState> state, SyncEnvironment environment,
                               std::chrono::milliseconds interval, std::function<void()> before_cycle)
    : state_(std::move(state)),
      environment_(std::move(environment)),
      interval_(interval),
      before_cycle_(std::move(before_cycle)) {}

void BackgroundSync::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (before_cycle_) before_cycle_();
    const AppConfig copy = state_->config->copy();
    // Offline, a run could only fail with "no connection" and turn the tray red; the changes
    // wait instead, and the return of the network wakes the loop.
    if (copy.is_signed_in() && !state_->offline && !state_->progress->running) {
      SyncEngine engine(copy, state_->progress, environment_);
      auto outcome = engine.try_full_sync();
      if (outcome && !*outcome) write_diagnostic("Sync-Fehler: " + outcome->error(), outcome->error());
    }
    if (!wait_for_next_cycle(stop)) return;
  }
}

bool BackgroundSync::wait_for_next_cycle(const std::stop_token& stop) {
  std::unique_lock lock(lock_);
  woken_.wait_for(lock, stop, interval_, [this] { return wake_pending_; });
  wake_pending_ = false;
  return !stop.stop_requested();
}

void BackgroundSync::wake() {
  {
    std::lock_guard lock(lock_);
    wake_pending_ = true;
  }
  woken_.notify_all();
}

}  // namespace orbitfolio
