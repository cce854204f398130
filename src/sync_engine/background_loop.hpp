#pragma once

// The background loop of the desktop program and of `orbitfolio-sync daemon`: a run every
// `interval` after the end of the previous cycle, and, with a folder watcher, a run as soon as
// the folder has been quiet for a moment after a local change.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "config/shared_config.hpp"
#include "sync_engine/folder_watcher.hpp"
#include "sync_engine/progress.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {

// How long the folder must have been quiet after a change before a run starts for it: an
// editor's save (temporary file, rename, lock file) or a copy of many files is over by then,
// and a file modified within the last seconds would wait for the next run anyway.
inline constexpr std::chrono::milliseconds kQuietBeforeRun{2000};

// Lets another thread end the loop's wait at once (a login, the network back). A wake while a
// cycle runs is kept for the moment it ends, so a login during a run is not lost.
class LoopWake {
 public:
  // Any thread.
  void wake();
  // The loop's side, around each wait: a source that a wake stops, already stopped when a
  // wake came while no wait was going.
  std::stop_source begin_wait();
  void end_wait();

 private:
  std::mutex lock_;
  std::stop_source waiting_{std::nostopstate};
  bool in_wait_ = false;
  bool pending_ = false;
};

struct LoopOptions {
  std::chrono::milliseconds interval = kBackgroundInterval;
  // Runs at the start of every cycle (a headless daemon re-reads config.json there).
  std::function<void()> before_cycle;
  // Asked before each run: false passes this cycle's run over and the changes wait (the
  // desktop while the service cannot be reached). Unset: always.
  std::function<bool()> may_run;
  // Ends a wait between cycles early; unset, only the interval or a local change does.
  std::shared_ptr<LoopWake> wake;
  // Watch the sync folder: a local change starts a cycle early, and a run's local pass may
  // visit only what the watcher reported.
  bool watch_folder = false;
  std::chrono::milliseconds quiet = kQuietBeforeRun;
  FolderWatcher::Options watcher;  // for tests
};

// Cycles until `stop`: each copies the live configuration and, when it is signed in and no
// other run is going, runs a sync; failures go to stderr as "Sync-Fehler: {}". Then it waits
// `interval`, or with a watcher until a local change has settled, whichever comes first; a
// run is never started while another is going (a change that settled during another's run
// starts one as soon as that run ends). What the watcher has to say about falling
// back to full walks goes to stderr once, and while the folder is walked instead of watched the
// reason stays in `SyncProgress::watch_fallback` for whoever shows the state.
void run_forever(std::shared_ptr<SyncProgress> progress, std::shared_ptr<SharedConfig> config,
                 SyncEnvironment environment, std::stop_token stop, const LoopOptions& options);

}  // namespace orbitfolio
