// Situations in which a sync client is known to lose a newer version, each run whole against
// the reference service: the folder gone or swapped, a second program changing the
// configuration, uploads of files the service already holds under that name, tags that are no
// digests, names too long for a conflict copy, a lock that does not lock, a service that went
// back in time. Each test ends with both versions safe, on the service or beside each other.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "db/cache_index.hpp"
#include "support/reference_service.hpp"
#include "support/sync_scenario.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kMarch5;
using testing::sha1_hex;
using testing::TestAccount;

class NoVersionLost : public testing::SyncScenario {};

// Only the program's own leftovers go: names of the same pattern that the user or the service
// keeps are ordinary files.
TEST_F(NoVersionLost, OnlyOwnLeftoverDownloadsAreRemovedNeverUploaded) {
  sync_ok();  // the index now holds this installation's key
  const std::string key = CacheIndex::open()->get_text("partial_download_key")->value_or("");
  ASSERT_FALSE(key.empty());
  const std::string leftover = "company/" + partial_download_name(key, "company");
  write(leftover, "half a file");
  write("company/.orbitfolio-download-abc123", "the user's own");
  write("company/" + partial_download_name("another installation", "company"), "not ours either");
  // A name this installation made for another directory, seen there by another user during a
  // download and put here: no good anywhere but where it was made.
  const std::string replayed = "company/sub/" + partial_download_name(key, "company");
  write(replayed, "placed by someone else");
  service_->put_file("company/.orbitfolio-download-0000000000000000deadbeef", "the service's");
  service_->clear_requests();
  sync_ok("OK – 4 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_FALSE(exists(leftover));
  EXPECT_EQ(read(replayed), "placed by someone else");
  EXPECT_EQ(service_->file("company/.orbitfolio-download-abc123"), "the user's own");
  EXPECT_EQ(read("company/.orbitfolio-download-0000000000000000deadbeef"), "the service's");
  EXPECT_EQ(requests_with("PUT").size(), 3u);
  sync_ok();
  EXPECT_TRUE(exists("company/.orbitfolio-download-0000000000000000deadbeef"));
}

// The folder's marker is read without following a link and without blocking: a link to a
// device that never ends, or a FIFO in its place, cannot fill the memory or hang the run. The
// folder is then no longer the one synced, and the run says so.
TEST_F(NoVersionLost, AHostileFolderMarkerNeitherHangsNorFillsTheMemory) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> put;
  } cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a huge file", [](const fs::path& p) { testing::write_file(p, std::string(1 << 20, 'x')); }},
  };
  sync_ok();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = folder_ / ".orbitfolio-folder";
    const std::string saved = testing::read_file(marker);
    fs::remove(marker);
    c.put(marker);
    auto r = sync_once();  // the fixture's bound fails the test if the run hangs
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("ist nicht mehr der Ordner"), std::string::npos) << r.error();
    fs::remove(marker);
    testing::write_file(marker, saved);
  }
}

// Another program logs out, or changes what it shows, while a run goes on: the run records its
// feed position only where config.json still names its account and folder, and writes nothing
// else back.
TEST_F(NoVersionLost, ARunRecordsItsPositionOnlyWhereConfigJsonStillNamesItsAccount) {
  AppConfig on_disk = live_->copy();
  on_disk.display_name = "Anna (neu)";
  ASSERT_TRUE(on_disk.save());
  service_->put_file("company/a.txt", "A");
  sync_ok();
  auto after = AppConfig::load_checked();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_seen_revision, service_->revision());
  EXPECT_EQ(after->display_name, "Anna (neu)");

  AppConfig signed_out;
  signed_out.local_folder = folder_.string();
  ASSERT_TRUE(signed_out.save());
  service_->put_file("company/b.txt", "B");
  sync_ok();  // with the copy it took before the logout
  EXPECT_EQ(AppConfig::load_checked()->username, "");
  EXPECT_FALSE(AppConfig::load_checked()->is_signed_in()) << "the logout was undone";
}

// A file name near the 255-byte limit: its conflict copy must still get a name, or the file
// would stay between two versions for good.
TEST_F(NoVersionLost, AConflictOnALongNameKeepsBothVersions) {
  std::string stem;
  for (int i = 0; i < 123; ++i) stem += "\xc3\xa4";  // "ä", 246 bytes
  const std::string name = "company/" + stem + ".txt";
  service_->put_file(name, "v1");
  sync_ok();
  service_->put_file(name, "v2", false);
  write(name, "mine");
  sync_ok();
  sync_ok();  // takes the copy up
  EXPECT_EQ(read(name), "v2");
  std::vector<std::string> copies;
  for (const auto& f : files_in("company")) {
    if (f.find(".conflict-20240305140709.txt") != std::string::npos) copies.push_back(f);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_LE(copies[0].size(), 255u);
  EXPECT_TRUE(is_valid_utf8(copies[0])) << "a character was cut in two";
  EXPECT_EQ(read("company/" + copies[0]), "mine");
  EXPECT_EQ(service_->file("company/" + copies[0]), "mine");
}

// A lock file that cannot be opened must not let the run go ahead unlocked.
TEST_F(NoVersionLost, ARunWithoutItsLockFileRefusesToStart) {
  fs::create_directories(CacheIndex::default_path().parent_path() / "sync.lock");
  write("company/a.txt", "a");
  auto r = sync_once();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Sperrdatei ")) << r.error();
  EXPECT_EQ(service_->file("company/a.txt"), std::nullopt);
}

// Tags that are no digests (none, weak, another back end's): an untouched file is the synced
// one all the same, never a conflict, and a file the service deleted does not come back.
TEST_F(NoVersionLost, TagsThatAreNoDigestsNeitherCopyNorResurrect) {
  const struct {
    const char* name;
    json etag;  // what the service's downloads carry instead of the digest
  } cases[] = {{"no tag", nullptr}, {"weak tag", "W/\"x\""}, {"other tag", "\"v1\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::remove(CacheIndex::default_path());
    service_->put_file("company/a.txt", "A");
    service_->add_fault({{"method", "GET"},
                         {"path_prefix", "/api/cloud/file"},
                         {"count", -1},
                         {"headers", {{"ETag", c.etag}}}});
    for (int run = 0; run < 3; ++run) sync_ok();
    EXPECT_EQ(files_in("company"), std::vector<std::string>{"a.txt"}) << "an identical conflict copy";
    service_->put_file("company/b.txt", "B");
    sync_ok();
    service_->delete_file("company/b.txt");
    sync_ok();
    sync_ok();
    EXPECT_FALSE(exists("company/b.txt")) << stderr_;
    EXPECT_EQ(service_->file("company/b.txt"), std::nullopt) << "a deleted file came back";
    service_->clear_faults();
  }
}

// A new local file meets a same-named one on the service that this client has not seen: ours
// goes up only where the service holds nothing, else both versions are kept. A service that
// ignores the create-only condition is no worse than before.
TEST_F(NoVersionLost, ANewFileNeverReplacesAnUnseenServiceVersion) {
  service_->put_file("company/neu.txt", "theirs", false);  // no feed entry
  write("company/neu.txt", "mine");
  sync_ok();
  EXPECT_EQ(service_->file("company/neu.txt"), "theirs");
  EXPECT_EQ(read("company/neu.txt"), "theirs");
  EXPECT_EQ(read("company/neu.conflict-20240305140709.txt"), "mine");
  int uploads = 0;
  for (const auto& put : requests_with("PUT")) {
    if (put["query"].get<std::string>().find("neu.txt") != std::string::npos) {
      ++uploads;
      EXPECT_EQ(put["headers"]["If-None-Match"], "*");
    }
  }
  EXPECT_EQ(uploads, 1);
  // A service that ignores the condition takes the upload over its own unseen version, as
  // every upload did before the condition: no copy is kept, and nothing worse happens.
  ASSERT_EQ(service_->call("POST", "/_control/settings", R"({"honour_create_only": false})").first, 200);
  service_->put_file("company/frei.txt", "theirs", false);
  write("company/frei.txt", "mine");
  service_->clear_requests();
  sync_ok();
  std::vector<json> puts;  // the copy kept above goes up in this run too
  for (const auto& put : requests_with("PUT")) {
    if (put["query"].get<std::string>().ends_with("path=company/frei.txt")) puts.push_back(put);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["headers"]["If-None-Match"], "*");
  EXPECT_EQ(service_->file("company/frei.txt"), "mine") << "the service did not ignore the condition";
  EXPECT_EQ(read("company/frei.txt"), "mine");
  EXPECT_FALSE(exists("company/frei.conflict-20240305140709.txt"));
}

// A service restored to an older state numbers its changes from below the client's position
// again; they must still arrive.
TEST_F(NoVersionLost, AServiceRolledBackBelowThePositionIsReadFromTheStart) {
  for (int i = 0; i < 5; ++i) service_->put_file("company/f" + std::to_string(i) + ".txt", "x");
  sync_ok();
  ASSERT_EQ(live_->copy().last_seen_revision, 5);
  service_->reset();
  token_ = service_->add_account(TestAccount{});
  service_->put_file("company/nach-dem-restore.txt", "neu");
  sync_ok();
  EXPECT_EQ(read("company/nach-dem-restore.txt"), "neu");
  EXPECT_EQ(live_->copy().last_seen_revision, 1);
}

// A folder announced and then replaced by a file of the same name: the file takes its place
// and the feed position moves on.
TEST_F(NoVersionLost, AFileEntryReplacesAnEarlierEmptyFolderOfItsName) {
  service_->make_dir("company/x");
  service_->put_file("company/x", "now a file");
  sync_ok();
  EXPECT_EQ(read("company/x"), "now a file");
  EXPECT_EQ(live_->copy().last_seen_revision, service_->revision());
}

// ---------------------------------------------------------------------------------------------
// The folder a run syncs is the folder the index describes.

class FolderIdentity : public NoVersionLost {
 protected:
  void point_at(const fs::path& folder) {
    AppConfig c = live_->copy();
    c.local_folder = folder.string();
    live_->replace(c);
  }
  void confirm_choice() {
    auto index = CacheIndex::open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(confirm_folder_choice(*index));
  }
};

// An unmounted drive or a folder moved away must neither be recreated and filled nor, once it
// is back, push its old copies over what colleagues saved meanwhile.
TEST_F(FolderIdentity, AMissingOrStandInFolderStopsTheRunUntilTheRealOneIsBack) {
  service_->put_file("company/plan.txt", "v1");
  sync_ok();
  const int64_t position = live_->copy().last_seen_revision;
  const fs::path away = home_.path() / "unmounted";
  fs::rename(folder_, away);
  service_->put_file("company/plan.txt", "v2 from a colleague");
  service_->clear_requests();

  auto missing = sync_once();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Sync-Ordner nicht gefunden: " + folder_.string()))
      << missing.error();
  EXPECT_FALSE(fs::exists(folder_)) << "the folder was recreated";

  fs::create_directories(folder_);  // an empty mount point
  auto stand_in = sync_once();
  ASSERT_FALSE(stand_in);
  EXPECT_NE(stand_in.error().find("nicht mehr der Ordner"), std::string::npos) << stand_in.error();
  EXPECT_TRUE(fs::is_empty(folder_)) << "the stand-in folder was filled";
  EXPECT_EQ(service_->requests().size(), 0u) << "the service was asked";
  EXPECT_EQ(live_->copy().last_seen_revision, position);

  fs::remove(folder_);
  fs::rename(away, folder_);
  sync_ok();
  EXPECT_EQ(read("company/plan.txt"), "v2 from a colleague");
  EXPECT_EQ(service_->file("company/plan.txt"), "v2 from a colleague");
}

// The rows and the feed position of one folder must not steer another: a new empty folder
// gets every file, one holding older copies keeps them beside the service's versions.
TEST_F(FolderIdentity, AnotherFolderStartsFromTheBeginning) {
  service_->put_file("company/a.txt", "A");
  service_->put_file("user/7/b.txt", "B");
  sync_ok();

  const fs::path empty = home_.path() / "Neu";
  fs::create_directories(empty);
  point_at(empty);
  sync_ok();
  EXPECT_EQ(testing::read_file(empty / "company/a.txt"), "A");
  EXPECT_EQ(testing::read_file(empty / "user/7/b.txt"), "B");

  const fs::path older = home_.path() / "Alt";
  testing::write_file(older / "company/a.txt", "older A");
  point_at(older);
  sync_ok();
  sync_ok();
  EXPECT_EQ(testing::read_file(older / "company/a.txt"), "A");
  EXPECT_EQ(testing::read_file(older / "company/a.conflict-20240305140709.txt"), "older A");
  EXPECT_EQ(service_->file("company/a.txt"), "A");
}

// A folder moved to a new place and chosen there at login is the same folder: its rows stay,
// and nothing needs to come down again.
TEST_F(FolderIdentity, AMovedFolderChosenAtLoginKeepsItsRows) {
  service_->put_file("company/a.txt", "A");
  sync_ok();
  const fs::path moved = home_.path() / "Umgezogen";
  fs::rename(folder_, moved);
  confirm_choice();
  point_at(moved);
  service_->clear_requests();
  sync_ok();
  EXPECT_EQ(requests_with("GET").size(), 0u);
  EXPECT_EQ(requests_with("PUT").size(), 0u);
  EXPECT_TRUE(row("company/a.txt").has_value());
}

// A folder replaced at the same path is refused until the user chooses it at login; then it is
// taken up afresh and filled.
TEST_F(FolderIdentity, AReplacedFolderIsTakenUpOnceChosenAtLogin) {
  service_->put_file("company/a.txt", "A");
  sync_ok();
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  ASSERT_FALSE(sync_once());
  confirm_choice();
  sync_ok();
  EXPECT_EQ(read("company/a.txt"), "A");
}

}  // namespace
}  // namespace orbitfolio
