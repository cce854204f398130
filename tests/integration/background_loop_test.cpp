// The background loop with a folder watcher, against the reference service: a local save
// starts a run long before the cycle would, the loop's own downloads start none, a folder
// that cannot be watched is walked every cycle and the user is told once, and a run after
// the start-up walk visits only what the watcher reported. The desktop's loop is the same
// loop with an offline gate and a wake.

#include "sync_engine/background_loop.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "main/background_sync.hpp"
#include "main/commands.hpp"
#include "main/desktop_status.hpp"
#include "support/sync_scenario.hpp"

namespace orbitfolio::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

class WatchedLoop : public SyncScenario {
 protected:
  // Waits for `done` up to a deadline far beyond what the awaited step needs; false on expiry.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  size_t feed_requests() {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r["path"] == "/api/cloud/changes" ? 1 : 0;
    return n;
  }
  LoopOptions options(std::chrono::milliseconds interval) {
    LoopOptions o;
    o.interval = interval;
    o.watch_folder = true;
    o.quiet = std::chrono::milliseconds(200);
    return o;
  }
  std::jthread loop(const LoopOptions& o) {
    return std::jthread(
        [this, o](std::stop_token stop) { run_forever(progress_, live_, environment(), stop, o); });
  }
};

TEST_F(WatchedLoop, ALocalSaveGoesUpLongBeforeTheNextCycleAndOwnDownloadsStartNoRun) {
  for (int i = 0; i < 20; ++i) service_->put_file("company/neu/d" + std::to_string(i) + ".txt", "vom Dienst");
  write("company/vorher.txt", "vorher");
  StderrCapture quiet;
  auto running = loop(options(std::chrono::hours(1)));
  // The first cycle's run: its downloads land, then its local pass sends what was there.
  ASSERT_TRUE(eventually([&] { return service_->file("company/vorher.txt").has_value(); }));
  ASSERT_TRUE(eventually([&] { return progress_->phase() == "done" && !progress_->running; }));
  EXPECT_EQ(feed_requests(), 1u);

  // Long enough for a run that the downloads had started to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  write("user/7/gespeichert.txt", "vom Nutzer");
  EXPECT_TRUE(eventually([&] { return service_->file("user/7/gespeichert.txt") == "vom Nutzer"; }))
      << "the cycle would come in an hour";
  EXPECT_EQ(feed_requests(), 2u) << "one run for the save, none for the downloads";
}

TEST_F(WatchedLoop, AFolderThatCannotBeWatchedIsWalkedEveryCycleAndTheUserToldOnce) {
  auto o = options(std::chrono::milliseconds(100));
  o.watcher.add_watch = [](int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  o.watcher.full_walk_interval = std::chrono::milliseconds(0);  // a new watcher tries every cycle
  StderrCapture capture;
  {
    auto running = loop(o);
    write("company/a.txt", "a");
    ASSERT_TRUE(eventually([&] { return service_->file("company/a.txt").has_value(); }));
    ASSERT_TRUE(eventually([&] { return feed_requests() >= 2; }));
    write("company/b.txt", "b");
    ASSERT_TRUE(eventually([&] { return service_->file("company/b.txt").has_value(); }));
  }
  const std::string text = capture.text();
  const std::string notice =
      "Ordnerüberwachung: Die Grenze für überwachte Verzeichnisse ist erreicht "
      "(fs.inotify.max_user_watches); "
      "jeder Durchlauf durchsucht den ganzen Sync-Ordner.\n";
  EXPECT_NE(text.find(notice), std::string::npos) << text;
  EXPECT_EQ(text.find(notice), text.rfind(notice)) << "said once:\n" << text;
}

// The desktop program's loop: the engine's loop with the offline gate and the wake.
class DesktopLoop : public WatchedLoop {
 protected:
  void SetUp() override {
    WatchedLoop::SetUp();
    state_ = std::make_shared<AppState>(progress_, live_->copy());
  }
  SyncEnvironment desktop_environment() {
    SyncEnvironment env = environment();
    env.live_config = state_->config;
    return env;
  }
  // An hour between cycles: whatever goes up in time went up because of the watcher or a wake.
  LoopOptions counted() {
    LoopOptions o = options(std::chrono::hours(1));
    o.before_cycle = [this] { ++cycles_; };
    return o;
  }
  // The loop on a thread of its own, once its run at start-up is over.
  std::jthread started(BackgroundSync& loop) {
    std::jthread thread([&loop](std::stop_token stop) { loop.run(stop); });
    EXPECT_TRUE(eventually([&] { return progress_->phase() == "done" && !progress_->running; }));
    return thread;
  }
  std::shared_ptr<AppState> state_;
  std::atomic<int> cycles_{0};
};

TEST_F(DesktopLoop, ASaveGoesUpAtOnceButWaitsWhileOffline) {
  BackgroundSync loop(state_, desktop_environment(), counted());
  StderrCapture quiet;
  auto running = started(loop);
  write("user/7/gespeichert.txt", "vom Nutzer");
  EXPECT_TRUE(eventually([&] { return service_->file("user/7/gespeichert.txt") == "vom Nutzer"; }))
      << "the cycle would come in an hour";

  state_->offline = true;
  const int before = cycles_;
  write("company/offline.txt", "später");
  ASSERT_TRUE(eventually([&] { return cycles_ > before; })) << "the save woke the loop";
  // The woken cycle, whatever it did, is over once the next one begins.
  loop.wake();
  ASSERT_TRUE(eventually([&] { return cycles_ > before + 1; }));
  EXPECT_EQ(service_->file("company/offline.txt"), std::nullopt) << "no run while offline";

  state_->offline = false;
  loop.wake();
  EXPECT_TRUE(eventually([&] { return service_->file("company/offline.txt") == "später"; }));
}

// A save that settles while a run of the tray or the page holds the record (the engine
// refuses a second run) goes up as soon as that run has ended, not an interval later.
TEST_F(DesktopLoop, ASaveDuringAnotherRunGoesUpWhenThatRunEnds) {
  BackgroundSync loop(state_, desktop_environment(), counted());
  StderrCapture quiet;
  auto running = started(loop);
  ASSERT_TRUE(progress_->try_begin_run());  // someone else's run
  const int before = cycles_;
  write("company/waehrenddessen.txt", "x");
  ASSERT_TRUE(eventually([&] { return cycles_ > before; })) << "the save woke the loop";
  progress_->running = false;
  EXPECT_TRUE(eventually([&] { return service_->file("company/waehrenddessen.txt") == "x"; }));
}

// Out of watches: walks every cycle, the reason once on stderr, on the page (sync_overview)
// and in one notification; a save still goes up.
TEST_F(DesktopLoop, OutOfWatchesTheFallbackIsSaidOnStderrPageAndNotification) {
  LoopOptions o = counted();
  o.interval = std::chrono::milliseconds(100);
  o.watcher.add_watch = [](int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  o.watcher.full_walk_interval = std::chrono::milliseconds(0);  // a new watcher every cycle
  BackgroundSync loop(state_, desktop_environment(), o);
  const std::string notice =
      "Ordnerüberwachung: Die Grenze für überwachte Verzeichnisse ist erreicht "
      "(fs.inotify.max_user_watches); jeder Durchlauf durchsucht den ganzen Sync-Ordner.";
  StderrCapture capture;
  StatusWatch watch;
  std::vector<DesktopNotice> told;
  const auto look = [&] {
    if (auto notice = watch.observe_watch_fallback(progress_->watch_fallback(), true))
      told.push_back(*notice);
  };
  {
    std::jthread running([&loop](std::stop_token stop) { loop.run(stop); });
    write("company/a.txt", "a");
    ASSERT_TRUE(eventually([&] {
      look();
      return service_->file("company/a.txt").has_value() && cycles_ > 3;
    }));
    EXPECT_EQ(progress_->watch_fallback(), notice);
    EXPECT_EQ(json::parse(sync_overview_json(*state_))["watch_hint"], notice);
  }
  look();
  ASSERT_EQ(told.size(), 1u) << "one notification";
  EXPECT_EQ(told[0].body, notice);
  const std::string text = capture.text();
  EXPECT_EQ(text.find(notice), text.rfind(notice)) << "said once:\n" << text;
  EXPECT_NE(text.find(notice), std::string::npos) << text;
}

// After the walk at start-up a run looks only at what the watcher reported: a file that
// changed before the watcher began (and so raised no event) is met by a walk only.
TEST_F(WatchedLoop, ARunAfterTheStartUpWalkVisitsOnlyReportedPaths) {
  sync_ok();  // the first run reads every file, as every day's first
  write("company/vorher.txt", "vorher");
  write("anderes/beiseite.txt", "x");
  auto watcher = FolderWatcher::start(folder_);
  ASSERT_TRUE(watcher);
  std::shared_ptr<FolderWatcher> shared(std::move(*watcher));
  ASSERT_EQ(shared->take_changes(), std::nullopt);  // as if its walk at start-up were done
  const auto run = [&](bool verify = false) {
    StderrCapture capture;
    SyncEnvironment env = environment();
    env.watcher = shared;
    env.verify = verify;
    auto r = SyncEngine(live_->copy(), progress_, env).full_sync();
    stderr_ = capture.text();
    return r;
  };
  write("company/neu.txt", "neu");
  auto watched = run();
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_EQ(*watched, "OK – 1 Änderungen verarbeitet (1 übersprungen, 0 Fehler)") << stderr_;
  EXPECT_EQ(service_->file("company/neu.txt"), "neu");
  EXPECT_EQ(service_->file("company/vorher.txt"), std::nullopt);
  EXPECT_NE(stderr_.find("Skip (nicht in company/ oder user/): anderes/beiseite.txt\n"), std::string::npos)
      << "named as skipped in every run, as by the walk";

  ASSERT_TRUE(run(/*verify=*/true));
  EXPECT_EQ(service_->file("company/vorher.txt"), "vorher") << "a run that reads every file walks";
}

// A file whose upload failed raises no new event; the next run must still meet it.
TEST_F(WatchedLoop, AFileThatFailedToGoUpIsMetAgainByTheNextRun) {
  auto watcher = FolderWatcher::start(folder_);
  ASSERT_TRUE(watcher);
  std::shared_ptr<FolderWatcher> shared(std::move(*watcher));
  const auto run = [&] {
    StderrCapture capture;
    SyncEnvironment env = environment();
    env.watcher = shared;
    return SyncEngine(live_->copy(), progress_, env).full_sync();
  };
  ASSERT_TRUE(run());  // the walk at start-up
  service_->add_fault(
      {{"method", "PUT"}, {"logical_path", "company/fehl.txt"}, {"status", 503}, {"count", 1}});
  write("company/fehl.txt", "einmal abgewiesen");
  ASSERT_TRUE(run());
  EXPECT_EQ(progress_->errors, 1u);
  EXPECT_EQ(service_->file("company/fehl.txt"), std::nullopt);
  ASSERT_TRUE(run());
  EXPECT_EQ(service_->file("company/fehl.txt"), "einmal abgewiesen");
}

// Reported while it was a directory, a link to a directory outside by the time the run comes.
TEST_F(WatchedLoop, AReportedPathThroughALinkIsPassedOver) {
  auto watcher = FolderWatcher::start(folder_);
  ASSERT_TRUE(watcher);
  std::shared_ptr<FolderWatcher> shared(std::move(*watcher));
  const auto run = [&] {
    StderrCapture capture;
    SyncEnvironment env = environment();
    env.watcher = shared;
    auto r = SyncEngine(live_->copy(), progress_, env).full_sync();
    stderr_ = capture.text();
    return r;
  };
  ASSERT_TRUE(run());  // the walk at start-up
  write("company/d/f.txt", "harmlos");
  testing::write_file(home_.path() / "privat" / "f.txt", "GEHEIM");
  fs::remove_all(local("company/d"));
  fs::create_directory_symlink(home_.path() / "privat", local("company/d"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "OK – 0 Änderungen verarbeitet (1 übersprungen, 0 Fehler)") << stderr_;
  EXPECT_NE(stderr_.find("Skip (Link führt aus dem Sync-Ordner hinaus): company/d\n"), std::string::npos)
      << stderr_;
  EXPECT_EQ(service_->file("company/d/f.txt"), std::nullopt);
}

// The runs after a first sync, with the watcher that saw its downloads arrive. Each run of the
// test is one the daemon would make; `watched` runs share the watcher, as the loop's do.
class VouchedDownloads : public WatchedLoop {
 protected:
  void start_watching(FolderWatcher::Options options = {}) {
    auto made = FolderWatcher::start(folder_, std::move(options));
    ASSERT_TRUE(made) << made.error();
    watcher_ = std::shared_ptr<FolderWatcher>(std::move(*made));
  }
  // One run with the watcher; answers how many files it read.
  uint64_t run(StampRules stamps = {}) {
    StderrCapture capture;
    SyncEnvironment env = environment();
    env.watcher = watcher_;
    env.stamps = stamps;
    auto r = SyncEngine(live_->copy(), progress_, env).full_sync();
    stderr_ = capture.text();
    EXPECT_TRUE(r) << r.error() << "\n" << stderr_;
    return progress_->files_read;
  }
  // Until the file's times lie a stamp's resolution in the past: a stamp taken from now on is
  // no longer racy.
  bool settled(const std::string& rel, std::chrono::nanoseconds resolution = std::chrono::seconds(1)) {
    const auto stamp = regular_file_stamp(local(rel));
    if (!stamp) return false;
    const int64_t newest = std::max(stamp->mtime_ns, stamp->ctime_ns);
    return eventually([&] { return wall_clock_ns() > newest + resolution.count(); });
  }
  std::shared_ptr<FolderWatcher> watcher_;
};

TEST_F(VouchedDownloads, DownloadsIntoWatchedDirectoriesAreNotReadAgainByAnyLaterRun) {
  fs::create_directories(local("company/alt"));
  start_watching();
  const std::vector<std::string> files = {"company/alt/a.txt", "company/alt/b.txt", "company/c.txt"};
  for (const auto& f : files) service_->put_file(f, "vom Dienst: " + f);
  run();  // the first sync: the walk at start-up, which reads every file as every day's first
  for (const auto& f : files) {
    ASSERT_EQ(read(f), "vom Dienst: " + f);
    ASSERT_TRUE(settled(f));
  }

  EXPECT_EQ(run(), 0u) << "a watched run";
  watcher_->require_full_walk();
  EXPECT_EQ(run(), 0u) << "a full walk (hourly, or after a failed pass)";
  start_watching();
  EXPECT_EQ(run(), 0u) << "the walk at the next start-up";
  EXPECT_EQ(requests_with("PUT").size(), 0u);
}

// A program that writes the downloaded file within the tick of its rename leaves its stamp as
// the download took it: the event tells, and the file is read and goes up.
TEST_F(VouchedDownloads, ARewriteInTheTickOfTheDownloadIsStillReadAndGoesUp) {
  StampRules coarse;
  coarse.coarsen = true;  // stamps in whole seconds, as a kernel with coarse time stamps gives them
  const auto coarse_stamp = [&](const std::string& rel) {
    auto stamp = *regular_file_stamp(local(rel));
    for (int64_t* t : {&stamp.mtime_ns, &stamp.ctime_ns}) *t -= *t % coarse.resolution.count();
    return stamp;
  };
  fs::create_directories(local("company"));
  start_watching();
  for (const bool walked : {false, true}) {
    SCOPED_TRACE(walked ? "a full walk" : "a watched run");
    // Written in the same second as the download, unless the second ended in between: then once more.
    std::string rel;
    for (int attempt = 0; attempt < 10 && rel.empty(); ++attempt) {
      const std::string name = "company/t" + std::to_string(walked) + std::to_string(attempt) + ".txt";
      service_->put_file(name, "vom Dienst");
      run(coarse);
      const auto downloaded = coarse_stamp(name);
      const int fd = ::open(local(name).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "vom Nutzer", 10, 0), 10);
      ::close(fd);
      if (coarse_stamp(name) == downloaded) rel = name;
    }
    ASSERT_FALSE(rel.empty()) << "never within the second of the download";
    ASSERT_TRUE(settled(rel));
    if (walked) watcher_->require_full_walk();
    EXPECT_GE(run(coarse), 1u);
    EXPECT_EQ(service_->file(rel), "vom Nutzer");
  }
}

// A directory the run makes is watched only once the watcher reads its creation; a file renamed
// into it before that raises no event and is found by the listing that follows the watch, which
// vouches for nothing. The run has the watcher read its queue before each rename, so that even a
// watcher that reads only when asked watches the new directories in time.
TEST_F(VouchedDownloads,
       DownloadsIntoDirectoriesMadeByTheRunAreVouchedForSinceTheyAreWatchedBeforeTheRename) {
  FolderWatcher::Options options;
  options.read_in_background = false;  // reads its queue only when called
  fs::create_directories(local("company"));
  start_watching(options);
  service_->put_file("company/neu/tief/a.txt", "vom Dienst");
  run();
  ASSERT_TRUE(settled("company/neu/tief/a.txt"));
  EXPECT_EQ(run(), 0u) << "a watched run";
  watcher_->require_full_walk();
  EXPECT_EQ(run(), 0u) << "a full walk";
}

}  // namespace
}  // namespace orbitfolio::testing
