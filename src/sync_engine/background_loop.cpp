#include "sync_engine/background_loop.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/diagnostics.hpp"

namespace orbitfolio {

namespace {

using SteadyClock = std::chrono::steady_clock;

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

 private:
  void start(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;  // the run reports a missing folder
    started_ = SteadyClock::now();
    auto made = FolderWatcher::start(folder, options_.watcher);
    failed_ = !made;
    if (!made) {
      say(made.error() + "; jeder Durchlauf durchsucht den ganzen Sync-Ordner.");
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
  std::set<std::string> said_;
};

void wait_for_next_cycle(FolderWatcher* watcher, const LoopOptions& options, std::stop_token stop) {
  if (watcher) {
    (void)watcher->wait_for_change(SteadyClock::now() + options.interval, options.quiet, stop);
    return;
  }
  std::mutex wait_lock;
  std::condition_variable_any wake;
  std::unique_lock lock(wait_lock);
  wake.wait_for(lock, stop, options.interval, [] { return false; });
}

}  // namespace

void run_forever(std::shared_ptr<SyncProgress> progress, std::shared_ptr<SharedConfig> config,
                 SyncEnvironment environment, std::stop_token stop, const LoopOptions& options) {
  LoopWatch watch(options);
  while (!stop.stop_requested()) {
    if (options.before_cycle) options.before_cycle();
    const AppConfig copy = config->copy();
    const auto watcher = watch.for_cycle(copy);
    if (copy.is_signed_in() && !progress->running) {
      SyncEnvironment cycle = environment;
      cycle.watcher = watcher;
      SyncEngine engine(copy, progress, std::move(cycle));
      auto outcome = engine.try_full_sync();
      if (outcome && !*outcome) write_diagnostic("Sync-Fehler: " + outcome->error(), outcome->error());
    }
    watch.say_notices();
    wait_for_next_cycle(watcher.get(), options, stop);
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
