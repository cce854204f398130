#include "sync_engine/background_loop.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "common/diagnostics.hpp"

namespace orbitfolio {

namespace {

using SteadyClock = std::chrono::steady_clock;

void sleep_for(std::chrono::milliseconds time, const std::stop_token& stop) {
  std::mutex wait_lock;
  std::condition_variable_any nothing;
  std::unique_lock lock(wait_lock);
  nothing.wait_for(lock, stop, time, [] { return false; });
}

// The loop's watcher over the configured folder: made when a signed-in folder exists,
// replaced when the folder changes or the watched one was moved away, and retried after the
// full-walk interval when it could not watch everything (the user may have raised the limit).
class LoopWatch {
 public:
  explicit LoopWatch(const LoopOptions& options) : options_(options) {}

  std::shared_ptr<FolderWatcher> for_cycle(const AppConfig& config) {
    if (!options_.watch_folder || !config.is_signed_in()) {
      watcher_.reset();
      return nullptr;
    }
    const std::filesystem::path folder = config.local_folder;
    if (watcher_ && (watcher_->folder() != folder || watcher_->folder_lost())) watcher_.reset();
    const bool retry = SteadyClock::now() - started_ >= options_.watcher.full_walk_interval;
    if (watcher_ && watcher_->degraded() && retry) watcher_.reset();
    if (!watcher_ && (!failed_ || retry)) start(folder);
    return watcher_;
  }

  // Each sentence once for the life of the loop, however often a watcher is replaced.
  void say_notices() {
    if (!watcher_) return;
    for (auto& notice : watcher_->take_notices()) say(notice);
  }

  // Why every cycle walks the whole folder, while it does; empty while the watcher covers it
  // (or the loop watches nothing).
  std::string fallback() {
    if (watcher_) return watcher_->degraded_reason().value_or("");
    return failed_ ? failure_ : "";
  }

 private:
  void start(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;  // the run reports a missing folder
    started_ = SteadyClock::now();
    auto made = FolderWatcher::start(folder, options_.watcher);
    failed_ = !made;
    if (!made) {
      failure_ = made.error() + "; jeder Durchlauf durchsucht den ganzen Sync-Ordner.";
      say(failure_);
      return;
    }
    watcher_ = std::shared_ptr<FolderWatcher>(std::move(*made));
  }
  void say(const std::string& notice) {
    if (said_.insert(notice).second) write_diagnostic(notice);
  }

  const LoopOptions& options_;
  std::shared_ptr<FolderWatcher> watcher_;
  SteadyClock::time_point started_;
  bool failed_ = false;
  std::string failure_;
  std::set<std::string> said_;
};

// True when a local change ended the wait.
bool wait_for_next_cycle(FolderWatcher* watcher, const LoopOptions& options, const std::stop_token& stop) {
  LoopWake unshared;  // nobody else holds it: only the interval, a change or `stop` end the wait
  LoopWake& wake = options.wake ? *options.wake : unshared;
  std::stop_source until = wake.begin_wait();
  std::stop_callback forward(stop, [&until] { until.request_stop(); });
  bool changed = false;
  if (watcher) {
    changed =
        watcher->wait_for_change(SteadyClock::now() + options.interval, options.quiet, until.get_token());
  } else {
    sleep_for(options.interval, until.get_token());
  }
  wake.end_wait();
  return changed;
}

// Until a run that someone else started (the tray's, the page's) has ended.
void wait_while_running(const SyncProgress& progress, const std::stop_token& stop) {
  while (progress.running && !stop.stop_requested()) sleep_for(std::chrono::milliseconds(100), stop);
}

bool may_run(const AppConfig& config, const SyncProgress& progress, const LoopOptions& options) {
  return config.is_signed_in() && !progress.running && (!options.may_run || options.may_run());
}

}  // namespace

void LoopWake::wake() {
  std::lock_guard lock(lock_);
  if (in_wait_) {
    waiting_.request_stop();
  } else {
    pending_ = true;
  }
}

std::stop_source LoopWake::begin_wait() {
  std::lock_guard lock(lock_);
  waiting_ = std::stop_source();
  in_wait_ = true;
  if (std::exchange(pending_, false)) waiting_.request_stop();
  return waiting_;
}

void LoopWake::end_wait() {
  std::lock_guard lock(lock_);
  in_wait_ = false;
}

void run_forever(std::shared_ptr<SyncProgress> progress, std::shared_ptr<SharedConfig> config,
                 SyncEnvironment environment, std::stop_token stop, const LoopOptions& options) {
  LoopWatch watch(options);
  bool changed = false;  // the last wait was ended by a local change
  while (!stop.stop_requested()) {
    if (options.before_cycle) options.before_cycle();
    const AppConfig copy = config->copy();
    const auto watcher = watch.for_cycle(copy);
    const bool runs = may_run(copy, *progress, options);
    const bool busy = !runs && progress->running;
    if (runs) {
      SyncEnvironment cycle = environment;
      cycle.watcher = watcher;
      SyncEngine engine(copy, progress, std::move(cycle));
      auto outcome = engine.try_full_sync();
      if (outcome && !*outcome) write_diagnostic("Sync-Fehler: " + outcome->error(), outcome->error());
    }
    watch.say_notices();
    progress->set_watch_fallback(watch.fallback());
    // A change that settled during someone else's run may have come too late for it: this
    // loop's run follows as soon as that one ends, not a whole interval later.
    if (changed && busy) {
      wait_while_running(*progress, stop);
      continue;
    }
    changed = wait_for_next_cycle(watcher.get(), options, stop);
  }
}

void run_forever(std::shared_ptr<SyncProgress> progress, std::shared_ptr<SharedConfig> config,
                 SyncEnvironment environment, std::stop_token stop, std::chrono::milliseconds interval,
                 const std::function<void()>& before_cycle) {
  LoopOptions options;
  options.interval = interval;
  options.before_cycle = before_cycle;
  run_forever(std::move(progress), std::move(config), std::move(environment), stop, options);
}

}  // namespace orbitfolio
