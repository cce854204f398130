#include "main/background_sync.hpp"

#include <utility>

namespace orbitfolio {

namespace {

LoopOptions interval_only(std::chrono::milliseconds interval, std::function<void()> before_cycle) {
  LoopOptions options;
  options.interval = interval;
  options.before_cycle = std::move(before_cycle);
  return options;
}

}  // namespace

BackgroundSync::BackgroundSync(std::shared_ptr<AppState> state, SyncEnvironment environment,
                               std::chrono::milliseconds interval, std::function<void()> before_cycle)
    : BackgroundSync(std::move(state), std::move(environment),
                     interval_only(interval, std::move(before_cycle))) {}

BackgroundSync::BackgroundSync(std::shared_ptr<AppState> state, SyncEnvironment environment,
                               LoopOptions options)
    : state_(std::move(state)), environment_(std::move(environment)), options_(std::move(options)) {
  options_.watch_folder = true;
  options_.wake = std::make_shared<LoopWake>();
  // Offline, a run could only fail with "no connection" and turn the tray red; the changes
  // wait instead, and the return of the network wakes the loop.
  options_.may_run = [state = state_] { return !state->offline; };
}

void BackgroundSync::run(std::stop_token stop) {
  run_forever(state_->progress, state_->config, environment_, std::move(stop), options_);
}

void BackgroundSync::wake() {
  options_.wake->wake();
}

}  // namespace orbitfolio
