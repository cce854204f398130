// A folder that other programs live in: files damaged by a crash, written while a run reads
// them, replaced by an editor's save, put back from a backup, and the temporary files editors
// leave beside them. No version may be lost and nothing that never existed may reach the
// service.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api_client/transfer_streams.hpp"
#include "support/sync_scenario.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/exclude_list.hpp"
#include "sync_engine/sync_folder.hpp"
#include "sync_engine/sync_root.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using testing::sha1_hex;

constexpr const char* kConflictName = "company/a.conflict-20240305140709.txt";

class LiveFolder : public testing::SyncScenario {
 protected:
  // A new service, folder, index and feed position, for the next case of a table.
  void start_afresh() {
    service_->reset();
    token_ = service_->add_account(testing::TestAccount{});
    fs::remove_all(folder_);
    fs::remove(CacheIndex::default_path());
    fs::create_directories(folder_);
    AppConfig config = live_->copy();
    config.last_seen_revision = 0;
    live_ = std::make_shared<SharedConfig>(config);
    ASSERT_TRUE(live_->save());
  }
  static void pause_past_the_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

  // What a crash or a disk leaves: new content under the inode, mtime and ctime that the index
  // recorded with the synced digest. A test cannot set ctime back, so the record is made to
  // match the file as it is now, with the size (and digest) the file had when synced.
  void damage(const std::string& rel, const std::string& content, const std::string& synced, bool racy) {
    pause_past_the_tick();
    {
      std::fstream f(local(rel), std::ios::in | std::ios::out | std::ios::binary);
      f << content;  // in place: same inode
    }
    fs::resize_file(local(rel), content.size());
    int64_t taken_at = wall_clock_ns();  // right after the write, as a download's stamp is taken
    if (!racy) {
      pause_past_the_tick();
      taken_at = wall_clock_ns();
    }
    auto index = CacheIndex::open();
    ASSERT_TRUE(index);
    auto stamp = file_stamp(local(rel));
    ASSERT_TRUE(stamp);
    stamp->size = static_cast<int64_t>(synced.size());
    ASSERT_TRUE(index->put_stamp(rel, StampRecord{*stamp, sha1_hex(synced), taken_at}));
  }
};

// --- Damage is never an edit ---------------------------------------------------------------

TEST_F(LiveFolder, DamagedFilesAreFetchedAgainNeverSent) {
  const struct {
    const char* name;
    std::string content;  // what the damage left
    bool racy;            // the stamp was taken right after the write (as after a download)
    bool verify;          // a same-size change under a settled stamp is found by a full read only
    bool kept_aside;
  } cases[] = {
      {"emptied after a power cut", "", true, false, false},
      {"zero-filled", std::string(12, '\0'), true, false, false},
      {"other bytes under a settled stamp", "XXXXXXXXXXXX", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    service_->put_file("company/a.txt", "colleague v1");
    ASSERT_TRUE(sync_with(fine_environment()));
    damage("company/a.txt", c.content, "colleague v1", c.racy);
    service_->clear_requests();
    // A racy stamp must stay racy however far the kernel's coarse clock lags: the default
    // resolution (a second) is wide enough.
    SyncEnvironment env = c.racy ? environment() : fine_environment();
    env.verify = c.verify;
    auto r = sync_with(env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(requests_with("PUT").size(), 0u) << "damage went up";
    EXPECT_EQ(service_->file("company/a.txt"), "colleague v1");
    EXPECT_EQ(read("company/a.txt"), "colleague v1");
    EXPECT_EQ(exists(kConflictName), c.kept_aside);
    EXPECT_NE(r->find("1 beschädigt und neu geladen"), std::string::npos) << *r;
    EXPECT_NE(stderr_.find("Beschädigte Datei durch die Version des Dienstes ersetzt: company/a.txt"),
              std::string::npos)
        << stderr_;
  }
}

// The same rewrite by a program, with its times moving as every write moves them, is an edit.
TEST_F(LiveFolder, AnEditWithTheSameSizeIsNoDamage) {
  service_->put_file("company/a.txt", "colleague v1");
  ASSERT_TRUE(sync_with(fine_environment()));
  pause_past_the_tick();
  write("company/a.txt", "mine, edited");
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(service_->file("company/a.txt"), "mine, edited");
}

// --- Written while a run reads or replaces it ------------------------------------------------

// The body of an upload is cut off before its last byte when the file changes under it: the
// service never holds a mix of two versions.
TEST_F(LiveFolder, AnUploadStopsBeforeItsLastByteWhenTheFileChanges) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> writer;
    bool completes;
  } cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"rewritten in place", [](const fs::path& p) { testing::write_file(p, std::string(300000, 'n')); },
       false},
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = local("company/big.bin");
    testing::write_file(file, std::string(300000, 'o'));
    auto reader = FileReader::open(file);
    ASSERT_TRUE(reader);
    UploadSource source(std::move(*reader));
    std::vector<char> buffer(100000);
    ASSERT_EQ(source.read(buffer.data(), buffer.size()), std::optional<size_t>(100000));
    pause_past_the_tick();
    c.writer(file);
    std::optional<size_t> n;
    while ((n = source.read(buffer.data(), buffer.size())) && *n > 0) {
    }
    EXPECT_EQ(n.has_value(), c.completes);
    EXPECT_EQ(source.changed_while_sending(), !c.completes);
    if (c.completes) {
      EXPECT_EQ(source.sent_sha1(), sha1_hex(std::string(300000, 'o')));
    }
  }
}

// A file that is still being written when the run meets it waits for the settle time; one that
// keeps changing goes up in a later run, never half-saved.
TEST_F(LiveFolder, FilesBeingWrittenWaitUntilTheyAreLeftAlone) {
  SyncEnvironment env = environment();
  env.settle = std::chrono::milliseconds(300);
  write("company/saved.txt", "saved a moment ago");
  write("company/log.txt", "line");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      testing::write_file(local("company/log.txt"), "line " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = sync_with(env);
  stop = true;
  writer.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(service_->file("company/saved.txt"), "saved a moment ago");
  EXPECT_EQ(service_->file("company/log.txt"), std::nullopt);
  EXPECT_EQ(*r, "OK – 1 Änderungen verarbeitet (1 übersprungen, 0 Fehler)");
  ASSERT_TRUE(sync_with(env));  // left alone since: now it goes up
  EXPECT_EQ(service_->file("company/log.txt"), read("company/log.txt"));
}

// The step that puts a new version in place swaps the old file out and looks at it again: a
// write that reached it after it was read, or an editor's save that replaced it, is kept.
TEST_F(LiveFolder, ANewVersionNeverReplacesAWriteMadeAfterTheReading) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool kept;
  } cases[] = {
      {"untouched", [](const fs::path&) {}, false},
      {"written in place", [](const fs::path& p) { testing::write_file(p, "edited meanwhile"); }, true},
      {"saved by rename",
       [](const fs::path& p) {
         testing::write_file(p.string() + ".tmp", "saved meanwhile");
         fs::rename(p.string() + ".tmp", p);
       },
       true},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_ / "company");
    fs::create_directories(folder_ / "company");
    write("company/a.txt", "synced");
    const auto read_stamp = file_stamp(local("company/a.txt"));
    service_->put_file("company/a.txt", "colleague v2");
    ApiClient api(service_->base_url(), token_, 4711);
    auto root = SyncRoot::open(folder_);
    ASSERT_TRUE(root);
    auto dir = root->parent_of("company/a.txt", false);
    ASSERT_TRUE(dir);
    auto fetched =
        api.fetch_at("company/a.txt", DownloadTarget{dir->get(), "a.txt", local("company/a.txt")}, {});
    ASSERT_TRUE(fetched) << fetched.error();
    pause_past_the_tick();
    c.meanwhile(local("company/a.txt"));
    auto kept = put_in_place(std::get<FetchedFile>(*fetched), Displaced::kKeepIfWritten, read_stamp,
                             testing::kMarch5);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(read("company/a.txt"), "colleague v2");
    EXPECT_EQ(kept->has_value(), c.kept);
    EXPECT_EQ(exists(kConflictName), c.kept);
    if (c.kept) {
      EXPECT_NE(read(kConflictName), "synced");
    }
    EXPECT_EQ(files_in("company").size(), c.kept ? 2u : 1u) << "a temporary file was left behind";
  }
}

// A change that moved no stamp (a program writing through a shared mapping) is found by the
// reading that comes before a new version replaces the file.
TEST_F(LiveFolder, AChangeTheStampMissedIsReadBeforeANewVersionReplacesIt) {
  service_->put_file("company/a.txt", "colleague v1");
  ASSERT_TRUE(sync_with(fine_environment()));
  damage("company/a.txt", "mapped edit!", "colleague v1", /*racy=*/true);  // same size, stamp kept
  service_->put_file("company/a.txt", "colleague v2");
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(read("company/a.txt"), "colleague v2");
  EXPECT_EQ(read(kConflictName), "mapped edit!");
}

// --- A backup put back ------------------------------------------------------------------------

TEST_F(LiveFolder, AFileBackInTimeIsKeptBesideTheServiceVersionNeverSent) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> put_back;
  } cases[] = {
      {"an older synced version's content",
       [](const fs::path& p) { testing::write_file(p, "colleague v1"); }},
      {"a file older than the synced version",
       [](const fs::path& p) {
         testing::write_file(p, "an old local draft");
         fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    service_->put_file("company/a.txt", "colleague v1");
    sync_ok();
    service_->put_file("company/a.txt", "colleague v2");
    sync_ok();
    c.put_back(local("company/a.txt"));
    service_->clear_requests();
    sync_ok();
    EXPECT_EQ(requests_with("PUT").size(), 0u);
    EXPECT_EQ(service_->file("company/a.txt"), "colleague v2");
    EXPECT_EQ(read("company/a.txt"), "colleague v2");
    EXPECT_TRUE(exists(kConflictName));
  }
}

// The whole folder put back from a copy made earlier, marker and all: its generation is behind
// the index, so it is refused like a replaced folder and nothing reaches the service.
TEST_F(LiveFolder, AWholeFolderPutBackIsRefusedLikeAReplacedFolder) {
  service_->put_file("company/a.txt", "colleague v1");
  sync_ok();
  const fs::path backup = home_.path() / "backup";
  fs::copy(folder_, backup, fs::copy_options::recursive);
  service_->put_file("company/a.txt", "colleague v2");
  sync_ok();
  for (const auto& e : fs::directory_iterator(folder_)) fs::remove_all(e.path());
  fs::copy(backup, folder_, fs::copy_options::recursive);
  service_->clear_requests();
  auto r = sync_once();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ist nicht mehr der Ordner"), std::string::npos) << r.error();
  EXPECT_EQ(requests_with("PUT").size(), 0u);
  EXPECT_EQ(service_->file("company/a.txt"), "colleague v2");
}

// A run that changes nothing writes nothing, not even the marker: the idle cycle costs no
// flush. A copy made after the last change holds what the index describes, so putting it back
// is no revert and is taken as the folder it is.
TEST_F(LiveFolder, ARunThatChangesNothingLeavesTheMarkerAndACopyFromThenIsTheFolder) {
  service_->put_file("company/a.txt", "colleague v1");
  sync_ok();
  const auto marker = folder_ / kFolderMarkerName;
  const std::string before = testing::read_file(marker);
  const auto written = fs::last_write_time(marker);
  const fs::path backup = home_.path() / "backup";
  fs::copy(folder_, backup, fs::copy_options::recursive);
  sync_ok();
  EXPECT_EQ(testing::read_file(marker), before) << "an idle run counted the generation up";
  EXPECT_EQ(fs::last_write_time(marker), written);

  for (const auto& e : fs::directory_iterator(folder_)) fs::remove_all(e.path());
  fs::copy(backup, folder_, fs::copy_options::recursive);
  service_->clear_requests();
  sync_ok();
  EXPECT_EQ(requests_with("PUT").size(), 0u);
  EXPECT_EQ(read("company/a.txt"), "colleague v1");

  // The next change counts it up again, and a copy from before that change is refused.
  service_->put_file("company/a.txt", "colleague v2");
  sync_ok();
  EXPECT_NE(testing::read_file(marker), before);
  for (const auto& e : fs::directory_iterator(folder_)) fs::remove_all(e.path());
  fs::copy(backup, folder_, fs::copy_options::recursive);
  auto refused = sync_once();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ist nicht mehr der Ordner"), std::string::npos) << refused.error();
}

// --- Editors' temporary files -----------------------------------------------------------------

TEST_F(LiveFolder, EditorsTemporaryFilesNeverGoUp) {
  const char* names[] = {".goutputstream-AB12CD", ".plan.txt.swp", "plan.txt~",      "4913",
                         ".~lock.plan.odt#",      "~$plan.docx",   "~WRL0001.tmp",   "plan.part",
                         "plan.crdownload",       "#plan.txt#",    "plan.txt.Xa1234"};
  for (const char* name : names) write(std::string("company/") + name, "temporary");
  write("company/plan.txt", "the real file");
  write("company/.Trash-1000/files/old.txt", "in the trash");
  sync_ok("OK – 1 Änderungen verarbeitet (0 übersprungen, 0 Fehler, 12 ignoriert)");
  EXPECT_EQ(service_->files().size(), 1u) << service_->files().dump();
  EXPECT_EQ(service_->file("company/plan.txt"), "the real file");
  for (const char* name : names) EXPECT_TRUE(exists(std::string("company/") + name)) << name;
}

// What the user lists goes the same way; what the service sends under such a name still comes
// down, since another client sent it on purpose.
TEST_F(LiveFolder, TheUsersOwnPatternsAndIncomingExcludedNames) {
  testing::write_file(ExcludeList::user_file_path(), "# mine\n*.bak\nEntwürfe/\n!wichtig.bak\n");
  write("company/a.bak", "excluded by the user");
  write("company/wichtig.bak", "taken back out");
  write("company/Entwürfe/brief.txt", "a draft");
  service_->put_file("company/from-colleague.txt~", "sent on purpose");
  // Ignored: a.bak, Entwürfe/, and the incoming file once it is here.
  sync_ok("OK – 2 Änderungen verarbeitet (0 übersprungen, 0 Fehler, 3 ignoriert)");
  EXPECT_EQ(service_->file("company/a.bak"), std::nullopt);
  EXPECT_EQ(service_->file("company/Entwürfe/brief.txt"), std::nullopt);
  EXPECT_EQ(service_->file("company/wichtig.bak"), "taken back out");
  EXPECT_EQ(read("company/from-colleague.txt~"), "sent on purpose");
}

TEST(ExcludeListMatching, PatternsMatchAsDocumented) {
  const auto list =
      ExcludeList::with_user_lines("*.log\n/company/build/\ndocs/**/*.tmp\n!keep.log\n[Tt]emp?\\#x\n");
  const struct {
    const char* path;
    bool is_dir;
    bool excluded;
  } cases[] = {
      {"company/a.log", false, true},
      {"company/deep/er/a.log", false, true},
      {"company/keep.log", false, false},  // taken back out
      {"company/build", true, true},
      {"company/build/x.c", false, true},     // below an excluded directory
      {"company/build", false, false},        // a file of that name is no directory
      {"user/7/company/build", true, false},  // anchored to the top
      {"docs/a/b/c.tmp", false, true},
      {"docs/c.tmp", false, true},  // "**/" also matches no directory
      {"company/Temp1#x", false, true},
      {"company/temp12#x", false, false},
      {"company/report.pdf", false, false},
      {"company/archive.tar.backup", false, false},  // six letters of one kind: an extension
      {"company/report.pdf.Xa1234", false, true},    // Qt's save-through-temporary
      {"company/.vimrc", false, false},
      {"company/.notes.txt.swp", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(list.excludes(c.path, c.is_dir), c.excluded);
  }
}

// --- Deleted, or unreadable ------------------------------------------------------------------

// The feed's entry for our own upload is no reason to bring back a file the user deleted since;
// a newer version from someone else still comes down.
TEST_F(LiveFolder, AFileDeletedAfterItsUploadStaysDeleted) {
  write("company/a.txt", "mine");
  sync_ok();
  fs::remove(local("company/a.txt"));
  service_->clear_requests();
  sync_ok();
  EXPECT_FALSE(exists("company/a.txt"));
  EXPECT_EQ(requests_with("GET").size(), 0u);
  service_->put_file("company/a.txt", "colleague's newer version");
  sync_ok();
  EXPECT_EQ(read("company/a.txt"), "colleague's newer version");
}

// A file made unreadable (mode 000) that meets a new version: the new version may always be
// read and written by its owner, or every later run would fail on it.
TEST_F(LiveFolder, ADownloadedFileIsAlwaysTheOwnersToReadAndWrite) {
  service_->put_file("company/a.txt", "v1");
  sync_ok();
  fs::permissions(local("company/a.txt"), fs::perms::none);
  service_->put_file("company/a.txt", "v2");
  sync_ok();
  const auto mode = fs::status(local("company/a.txt")).permissions();
  EXPECT_NE(mode & fs::perms::owner_read, fs::perms::none);
  EXPECT_NE(mode & fs::perms::owner_write, fs::perms::none);
}

}  // namespace
}  // namespace orbitfolio
