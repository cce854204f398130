// The folder watcher with real inotify on a real temporary folder. Events are queued by the
// kernel before the system call that raises them returns, and every call of the watcher reads
// the queue first: the tests need no waiting except where the waiting is their subject.

#include "sync_engine/folder_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_home.hpp"
#include "sync_engine/file_systems.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;

bool mentions(const std::vector<std::string>& notices, const std::string& part) {
  return std::any_of(notices.begin(), notices.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

class FolderWatcherTest : public ::testing::Test {
 public:  // the tables' actions reach the folder through a reference to the fixture
  void SetUp() override {
    folder_ = home_.path() / "Sync";
    outside_ = home_.path() / "draussen";
    fs::create_directories(folder_ / "company");
    fs::create_directories(folder_ / "user" / "7");
    fs::create_directories(outside_);
  }

  fs::path at(const std::string& rel) const { return folder_ / rel; }
  void write_at(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
  }
  void write(const std::string& rel, const std::string& content = "x") { write_at(at(rel), content); }

  // A watcher past its walk at start-up, ready to report.
  std::unique_ptr<FolderWatcher> watching(FolderWatcher::Options options = {}) {
    auto made = FolderWatcher::start(folder_, std::move(options));
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    EXPECT_EQ((*made)->take_changes(), std::nullopt) << "the first pass walks";
    return std::move(*made);
  }

  // A watcher whose events nobody reads until asked, with room for every event the kernel's
  // queue can hold and more: the queue, not the watcher's own limit, overflows.
  std::unique_ptr<FolderWatcher> watching_unread() {
    FolderWatcher::Options options;
    options.read_in_background = false;
    options.pending_limit = 4 * kernel_queue_limit();
    return watching(std::move(options));
  }
  // More events than the kernel's queue holds (two a file: created, closed after writing).
  void overflow_the_kernel_queue() {
    for (size_t i = 0; i < kernel_queue_limit() / 2 + 100; ++i) {
      const int fd = ::open(at("company/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  static size_t kernel_queue_limit() {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    size_t queue_limit = 0;
    EXPECT_TRUE(limit_file >> queue_limit);
    return queue_limit;
  }

  testing::TempHome home_;
  fs::path folder_;
  fs::path outside_;
};

TEST_F(FolderWatcherTest, ReportsWhatProgramsDoToFiles) {
  const struct {
    const char* what;
    std::function<void(FolderWatcherTest&)> act;
    Paths want;
    bool wakes = true;      // a run should come for it
    Paths every_time = {};  // reported by every later call too
  } cases[] = {
      {"new file", [](auto& t) { t.write("company/neu.txt"); }, {"company/neu.txt"}},
      {"rewritten", [](auto& t) { t.write("company/alt.txt", "anders"); }, {"company/alt.txt"}},
      {"appended, never closed",
       [](auto& t) {
         const int fd = ::open(t.at("user/7/log.txt").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "+", 1), 1);
         ::close(fd);
       },
       {"user/7/log.txt"}},
      {"renamed",
       [](auto& t) { fs::rename(t.at("company/alt.txt"), t.at("company/umbenannt.txt")); },
       {"company/alt.txt", "company/umbenannt.txt"}},
      {"mode changed",
       [](auto& t) { fs::permissions(t.at("company/alt.txt"), fs::perms::owner_read); },
       {"company/alt.txt"}},
      {"moved in from outside",
       [](auto& t) {
         t.write_at(t.outside_ / "x.txt");
         fs::rename(t.outside_ / "x.txt", t.at("user/7/x.txt"));
       },
       {"user/7/x.txt"}},
      {"moved out",
       [](auto& t) { fs::rename(t.at("company/alt.txt"), t.outside_ / "alt.txt"); },
       {"company/alt.txt"},
       false},  // a local deletion sends nothing
      // Never uploaded, but every pass names them as skipped, as the walk does.
      {"beside the areas", [](auto& t) { t.write("oben.txt"); }, {"oben.txt"}, false, {"oben.txt"}},
      {"in a folder beside the areas",
       [](auto& t) { t.write("anderes/a.txt"); },
       {"anderes/a.txt"},
       false,
       {"anderes/a.txt"}},
      {"the folder marker", [](auto& t) { t.write(".orbitfolio-folder"); }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove_all(outside_);
    SetUp();
    write("company/alt.txt", "alt");
    write("user/7/log.txt", "1");
    fs::create_directories(at("anderes"));
    auto watcher = watching();
    ASSERT_TRUE(watcher);
    c.act(*this);
    EXPECT_EQ(watcher->has_user_changes(), c.wakes);
    EXPECT_EQ(watcher->take_changes(), c.want);
    EXPECT_EQ(watcher->take_changes(), c.every_time) << "each change is reported once";
  }
}

// The directory exists, with files in it, before any watch can be on it: the watcher lists it
// after adding the watch, and what it finds counts as changed.
TEST_F(FolderWatcherTest, ADirectoryThatArrivesWithFilesCountsAsChangedThrough) {
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  write_at(outside_ / "baum" / "a.txt");
  write_at(outside_ / "baum" / "tief" / "b.txt");
  write_at(outside_ / "baum" / "tief" / "tiefer" / "c.txt");
  fs::rename(outside_ / "baum", at("company/baum"));
  // Made and filled at once, faster than anyone could watch it.
  write("user/7/neu/d.txt");
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/baum/a.txt", "company/baum/tief/b.txt",
                                            "company/baum/tief/tiefer/c.txt", "user/7/neu/d.txt"}));

  write("company/baum/tief/tiefer/später.txt");
  write("user/7/neu/e.txt");
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/baum/tief/tiefer/später.txt", "user/7/neu/e.txt"}))
      << "the new directories are watched";
}

TEST_F(FolderWatcherTest, ARenamedDirectoryIsReportedUnderItsNewName) {
  Paths want;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "datei-" + std::to_string(i) + ".txt";
    write("company/alt/unter/" + name);
    want.push_back("company/neu/unter/" + name);
  }
  std::sort(want.begin(), want.end());
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  fs::rename(at("company/alt"), at("company/neu"));
  EXPECT_EQ(watcher->take_changes(), want);

  write("company/neu/unter/danach.txt");
  write("company/alt/wieder.txt");  // a new directory under the old name
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/alt/wieder.txt", "company/neu/unter/danach.txt"}));
}

TEST_F(FolderWatcherTest, SubtreesMovedOutOrDeletedAreLetGo) {
  write("company/weg/a/b/c.txt");
  write("company/gelöscht/a/b/c.txt");
  write("company/gelöscht-nicht/d.txt");  // sorts between the subtree and its contents
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  fs::rename(at("company/weg"), outside_ / "weg");
  fs::remove_all(at("company/gelöscht"));
  (void)watcher->take_changes();

  write_at(outside_ / "weg" / "a" / "b" / "draussen.txt");
  write("company/gelöscht-nicht/e.txt");
  write("company/gelöscht/a/neu.txt");
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/gelöscht-nicht/e.txt", "company/gelöscht/a/neu.txt"}))
      << "nothing from outside the folder";
  EXPECT_FALSE(watcher->degraded());
}

TEST_F(FolderWatcherTest, LinksAreReportedWithEveryChange) {
  write("company/ziel.txt");
  fs::create_symlink("ziel.txt", at("company/verweis"));
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  write("company/ziel.txt", "neu");
  fs::create_symlink("../company/ziel.txt", at("user/7/zweiter"));
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/verweis", "company/ziel.txt", "user/7/zweiter"}));
  fs::remove(at("company/verweis"));
  write("user/7/andere.txt");
  EXPECT_EQ(watcher->take_changes(), (Paths{"company/verweis", "user/7/andere.txt", "user/7/zweiter"}));
}

TEST_F(FolderWatcherTest, AStormPastThePendingLimitMeansOneWalkAndIsToldOnce) {
  FolderWatcher::Options options;
  options.pending_limit = 100;
  auto watcher = watching(options);
  ASSERT_TRUE(watcher);
  for (int i = 0; i < 150; ++i) write("company/sturm/" + std::to_string(i));
  EXPECT_TRUE(watcher->has_user_changes());
  EXPECT_EQ(watcher->take_changes(), std::nullopt);
  const auto notices = watcher->take_notices();
  EXPECT_TRUE(mentions(notices, "Mehr als 100 Änderungen auf einmal")) << ::testing::PrintToString(notices);

  write("company/danach.txt");
  EXPECT_EQ(watcher->take_changes(), Paths{"company/danach.txt"}) << "trusted again after the walk";
  for (int i = 150; i < 300; ++i) write("company/sturm/" + std::to_string(i));
  EXPECT_EQ(watcher->take_changes(), std::nullopt);
  EXPECT_EQ(watcher->take_notices(), std::vector<std::string>{}) << "said once";
}

// The kernel's queue overflows for real: nobody reads it while more events arrive than it holds.
TEST_F(FolderWatcherTest, AKernelQueueOverflowMeansOneWalkAndIsTold) {
  auto watcher = watching_unread();
  ASSERT_TRUE(watcher);
  overflow_the_kernel_queue();
  // Its creation is lost with the overflow: only a new look at the folder finds it.
  write("company/verloren/a.txt");

  EXPECT_EQ(watcher->take_changes(), std::nullopt);
  EXPECT_TRUE(mentions(watcher->take_notices(), "Zu viele Änderungen auf einmal"));
  write("company/verloren/b.txt");
  EXPECT_EQ(watcher->take_changes(), Paths{"company/verloren/b.txt"});
}

TEST_F(FolderWatcherTest, WatchesRunningOutMeanWalksForGoodAndAreToldOnce) {
  write("company/a/b/c.txt");
  const struct {
    const char* what;
    int watches_before_failure;
    bool fails_at_start;
  } cases[] = {
      {"at start", 3, true},  // three of the six directories
      {"later, at a new directory", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto given = std::make_shared<std::atomic<int>>(0);
    FolderWatcher::Options options;
    options.add_watch = [given, limit = c.watches_before_failure](int fd, const char* path, uint32_t mask) {
      if (++*given > limit) {
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    };
    auto watcher = watching(options);
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->degraded(), c.fails_at_start);
    if (!c.fails_at_start) {
      write("company/a/vorher.txt");
      EXPECT_EQ(watcher->take_changes(), Paths{"company/a/vorher.txt"});
      write("user/7/neu/d.txt");
      EXPECT_TRUE(watcher->has_user_changes()) << "a run walks soon";
      write("user/7/neu2/e.txt");
    }
    for (int pass = 0; pass < 3; ++pass) {
      write("company/a/b/c.txt", std::to_string(pass));
      EXPECT_EQ(watcher->take_changes(), std::nullopt) << "every pass walks";
    }
    const auto notices = watcher->take_notices();
    EXPECT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
    EXPECT_TRUE(mentions(notices, "fs.inotify.max_user_watches"));
    EXPECT_TRUE(mentions(notices, "jeder Durchlauf durchsucht den ganzen Sync-Ordner"));
  }
}

TEST_F(FolderWatcherTest, AFileSystemWhoseChangesAreNotAllSeenIsAlwaysWalked) {
  FolderWatcher::Options options;
  options.events_complete_at = [](const fs::path&) { return false; };
  auto watcher = watching(options);
  ASSERT_TRUE(watcher);
  write("company/a.txt");
  EXPECT_EQ(watcher->take_changes(), std::nullopt);
  EXPECT_TRUE(mentions(watcher->take_notices(), "Netz- oder FUSE-Laufwerk"));
}

TEST(FileSystemTrust, TellsStampsAndEventsApart) {
  const struct {
    int64_t magic;
    bool stamps_vouch;
    bool events_complete;
  } cases[] = {
      {0xEF53, true, true},        // ext4
      {0x01021994, true, true},    // tmpfs
      {0x4d44, false, true},       // vfat: coarse stamps, a local disk
      {0x65735546, false, false},  // fuse
      {0xFF534D42, false, false},  // cifs
      {0x6969, true, false},       // nfs: real stamps, others' changes unseen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magic);
    const auto trust = file_system_trust(c.magic);
    EXPECT_EQ(trust.stamps_vouch, c.stamps_vouch);
    EXPECT_EQ(trust.events_complete, c.events_complete);
  }
}

TEST_F(FolderWatcherTest, TheFolderMovedAwayIsLost) {
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  fs::rename(folder_, home_.path() / "Verschoben");
  EXPECT_TRUE(watcher->folder_lost());
  EXPECT_EQ(watcher->take_changes(), std::nullopt);
  EXPECT_TRUE(mentions(watcher->take_notices(), "verschoben, ersetzt oder gelöscht"));
}

TEST_F(FolderWatcherTest, AFullWalkIsDueAfterTheIntervalAndAfterAnUnfinishedPassAndPathsComeAgainWhenAsked) {
  FolderWatcher::Options always;
  always.full_walk_interval = std::chrono::milliseconds(0);
  auto watcher = watching(always);
  ASSERT_TRUE(watcher);
  write("company/a.txt");
  EXPECT_EQ(watcher->take_changes(), std::nullopt);

  auto hourly = watching();
  ASSERT_TRUE(hourly);
  write("company/b.txt");
  hourly->require_full_walk();
  EXPECT_EQ(hourly->take_changes(), std::nullopt);
  write("company/c.txt");
  EXPECT_EQ(hourly->take_changes(), Paths{"company/c.txt"});

  hourly->report_again("company/c.txt");  // left for later by the pass that took it
  EXPECT_TRUE(hourly->has_user_changes());
  EXPECT_EQ(hourly->take_changes(), Paths{"company/c.txt"});
}

// What the engine wrote itself (a download renamed into place) is no reason for a run and
// needs no look, unless someone has changed the file since.
TEST_F(FolderWatcherTest, OwnWritesNeitherWakeNorAreReportedUntilTouchedAgain) {
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  const auto download = [&](const std::string& rel, const std::string& content) {
    const fs::path temp = at(rel).parent_path() / ".download.partial";
    write_at(temp, content);
    fs::rename(temp, at(rel));
    watcher->note_own_write(at(rel), *regular_file_stamp(at(rel)));
  };
  download("company/geladen.txt", "vom Dienst");
  download("company/neu/tief.txt", "im neuen Verzeichnis");
  EXPECT_FALSE(watcher->has_user_changes());
  auto changes = watcher->take_changes();
  ASSERT_TRUE(changes);
  EXPECT_EQ(std::count(changes->begin(), changes->end(), "company/geladen.txt"), 0);
  EXPECT_EQ(std::count(changes->begin(), changes->end(), "company/neu/tief.txt"), 0);

  const struct {
    const char* what;
    std::function<void(FolderWatcherTest&, const fs::path&)> touch;
  } afterwards[] = {
      {"written in place, same size",
       [](auto&, const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "V", 1, 0), 1);
         ::close(fd);
       }},
      {"saved by rename",
       [](auto& t, const fs::path& p) {
         t.write_at(t.outside_ / "gespeichert", "vom Nutzer");
         fs::rename(t.outside_ / "gespeichert", p);
       }},
  };
  for (const auto& c : afterwards) {
    SCOPED_TRACE(c.what);
    download("company/geladen.txt", "vom Dienst");
    (void)watcher->take_changes();
    c.touch(*this, at("company/geladen.txt"));
    EXPECT_TRUE(watcher->has_user_changes());
    EXPECT_EQ(watcher->take_changes(), Paths{"company/geladen.txt"});
  }
}

// A download as the engine makes it: written under a temporary name beside the target, put in
// place in one step (exchanged with the file standing there, which then goes), and noted with
// its stamp after the rename.
void download(FolderWatcherTest& t, FolderWatcher& watcher, const std::string& rel,
              std::optional<uint64_t> mark) {
  const fs::path target = t.at(rel);
  const fs::path temp = target.parent_path() / ".download.partial";
  t.write_at(temp, "vom Dienst");
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove(temp);
  } else {
    fs::rename(temp, target);
  }
  watcher.note_own_write(target, *regular_file_stamp(target), mark);
}

Paths vouched_paths(const FolderWatcher::Vouched& vouched) {
  Paths paths;
  for (const auto& write : vouched.writes) paths.push_back(write.relative);
  return paths;
}

// A download's stamp is taken in the clock tick of its rename, where a write leaves every field
// as it was. Only the watch can tell that nobody wrote: it vouches when it saw the rename itself
// and nothing at that name since.
TEST_F(FolderWatcherTest, VouchesForAnOwnWriteOnlyWhenItSawTheRenameAndNothingAtTheNameSince) {
  const struct {
    const char* what;
    std::string rel;
    std::function<void(FolderWatcherTest&, const fs::path&)> after;
    bool vouched;
    bool existed = false;  // a file stood at the name: the download is exchanged for it
    bool marked = true;
  } cases[] = {
      {"left alone", "company/a.txt", [](auto&, auto&) {}, true},
      {"exchanged for the file that stood there", "company/a.txt", [](auto&, auto&) {}, true, true},
      {"written in place, same size", "company/a.txt",
       [](auto&, const fs::path& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "V", 1, 0), 1);
         ::close(fd);
       },
       false},
      {"mode changed", "company/a.txt",
       [](auto&, const fs::path& p) { fs::permissions(p, fs::perms::owner_read); }, false},
      {"moved away, written and moved back", "company/a.txt",
       [](auto& t, const fs::path& p) {
         fs::rename(p, t.outside_ / "a.txt");
         testing::write_file(t.outside_ / "a.txt", "vom Nutzer");
         fs::rename(t.outside_ / "a.txt", p);
       },
       false},
      {"deleted and made anew", "company/a.txt",
       [](auto&, const fs::path& p) {
         fs::remove(p);
         testing::write_file(p, "vom Nutzer");
       },
       false},
      {"its directory moved away and back", "user/7/a.txt",
       [](auto& t, const fs::path&) {
         fs::rename(t.at("user/7"), t.outside_ / "7");
         fs::rename(t.outside_ / "7", t.at("user/7"));
       },
       false},
      // Its directory was listed after the rename, when the watch was added: no event came.
      {"in a directory made just before, not yet watched", "company/neu/a.txt", [](auto&, auto&) {}, false},
      {"noted without a mark", "company/a.txt", [](auto&, auto&) {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove_all(outside_);
    SetUp();
    if (c.existed) write(c.rel, "alt");
    FolderWatcher::Options options;
    options.read_in_background = false;  // the new directory is watched at the next look only
    auto watcher = watching(options);
    ASSERT_TRUE(watcher);
    const auto mark = c.marked ? std::optional<uint64_t>(watcher->own_write_mark()) : std::nullopt;
    download(*this, *watcher, c.rel, mark);
    c.after(*this, at(c.rel));
    EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::nanoseconds(0))),
              c.vouched ? Paths{c.rel} : Paths{});
  }
}

TEST_F(FolderWatcherTest, AnOwnWriteIsVouchedForOnceItHasSettledOnceOnlyAndThenWatchedAsAnyFile) {
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  download(*this, *watcher, "company/a.txt", watcher->own_write_mark());
  const auto stamp = regular_file_stamp(at("company/a.txt"));
  EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::hours(1))), Paths{})
      << "its times are not yet the resolution old";
  const auto vouched = watcher->vouch_for_own_writes(std::chrono::nanoseconds(0));
  ASSERT_EQ(vouched_paths(vouched), Paths{"company/a.txt"});
  EXPECT_EQ(vouched.writes[0].stamp, stamp);
  EXPECT_GE(vouched.judged_at_ns, stamp->ctime_ns);
  EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::nanoseconds(0))), Paths{})
      << "handed out once";
  EXPECT_FALSE(watcher->has_user_changes());
  const auto changes = watcher->take_changes();
  ASSERT_TRUE(changes);
  EXPECT_EQ(std::count(changes->begin(), changes->end(), "company/a.txt"), 0);

  write("company/a.txt", "vom Nutzer");
  EXPECT_TRUE(watcher->has_user_changes());
  EXPECT_EQ(watcher->take_changes(), Paths{"company/a.txt"});
  EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::nanoseconds(0))), Paths{});
}

// An overflow of the kernel's queue may have swallowed the rename and what came after it, and
// an event at the name after the overflow then says nothing of what came before: nothing
// marked before the loss is vouched for. What is marked after it is again.
TEST_F(FolderWatcherTest, NoVouchingForWritesMarkedBeforeEventsWereLost) {
  auto watcher = watching_unread();
  ASSERT_TRUE(watcher);
  const uint64_t mark = watcher->own_write_mark();
  overflow_the_kernel_queue();
  download(*this, *watcher, "company/a.txt", mark);  // its events are lost with the overflow
  ASSERT_TRUE(mentions(watcher->take_notices(), "Zu viele Änderungen auf einmal"));
  // Moved away, written and moved back (within the rename's clock tick, it would keep its
  // stamp): only the return is seen.
  fs::rename(at("company/a.txt"), outside_ / "a.txt");
  testing::write_file(outside_ / "a.txt", "vom Nutzer");
  fs::rename(outside_ / "a.txt", at("company/a.txt"));
  EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::nanoseconds(0))), Paths{});

  download(*this, *watcher, "company/b.txt", watcher->own_write_mark());
  EXPECT_EQ(vouched_paths(watcher->vouch_for_own_writes(std::chrono::nanoseconds(0))),
            Paths{"company/b.txt"});
}

TEST_F(FolderWatcherTest, WaitingEndsOnceTheFolderIsQuietAfterAChange) {
  auto watcher = watching();
  ASSERT_TRUE(watcher);
  const auto quiet = std::chrono::milliseconds(100);
  std::jthread saver([this] { write("company/gespeichert.txt"); });
  EXPECT_TRUE(watcher->wait_for_change(SteadyClock::now() + std::chrono::seconds(30), quiet, {}));
  saver.join();

  // Only the engine's own write: the wait runs to its deadline.
  const fs::path temp = at("company/.download.partial");
  write_at(temp);
  fs::rename(temp, at("company/geladen.txt"));
  watcher->note_own_write(at("company/geladen.txt"), *regular_file_stamp(at("company/geladen.txt")));
  EXPECT_FALSE(watcher->wait_for_change(SteadyClock::now() + 10 * quiet, quiet, {}));

  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(watcher->wait_for_change(SteadyClock::now() + std::chrono::hours(1), quiet, stop.get_token()));
}

}  // namespace
}  // namespace orbitfolio
