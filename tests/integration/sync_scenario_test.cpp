// Scenario tests of whole sync runs: change the service, change the folder, sync, compare.
// Every scenario runs the real engine against the reference service with a real folder, a
// real cache index and a real config.json below a temporary HOME.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/clock.hpp"
#include "common/utf8.hpp"
#include "db/cache_index.hpp"
#include "main/background_sync.hpp"
#include "support/reference_service.hpp"
#include "support/stderr_capture.hpp"
#include "support/sync_scenario.hpp"
#include "support/temp_home.hpp"
#include "sync_engine/sync_engine.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReferenceService;
using testing::ServiceTest;
using testing::sha1_hex;
using testing::StderrCapture;
using testing::SyncScenario;
using testing::TempHome;
using testing::TestAccount;

using testing::kMarch5;

TEST_F(SyncScenario, FirstSyncBringsDownBothAreas) {
  service_->put_file("company/Willkommen.txt", "Hallo");
  service_->make_dir("company/Leer");
  service_->put_file("company/Projekte/Plan.md", "# Plan");
  service_->put_file("user/7/Notizen.txt", "privat");
  sync_ok("OK – 4 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");

  EXPECT_EQ(read("company/Willkommen.txt"), "Hallo");
  EXPECT_EQ(read("company/Projekte/Plan.md"), "# Plan");
  EXPECT_EQ(read("user/7/Notizen.txt"), "privat");
  EXPECT_TRUE(fs::is_directory(local("company/Leer")));
  EXPECT_FALSE(row("company/Leer")) << "directories get no row";

  const auto r = row("company/Willkommen.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->etag, sha1_hex("Hallo"));
  EXPECT_EQ(r->size, 5);
  EXPECT_EQ(r->local_mtime, kMarch5);
  EXPECT_EQ(r->server_mtime, kMarch5);
  EXPECT_GT(r->revision, 0);

  const auto s = progress_->snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.processed, 4u);
  EXPECT_EQ(s.skipped + s.errors, 0u);
  EXPECT_EQ(s.bytes, 5u + 6u + 6u);
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(stderr_, "");
}

TEST_F(SyncScenario, LocalFilesGoUpNewWithoutTagChangedWithTag) {
  write("company/neu.txt", "eins");
  sync_ok("OK – 1 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_EQ(service_->file("company/neu.txt"), "eins");
  auto first = requests_with("PUT");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0]["headers"].contains("If-Match"));
  EXPECT_EQ(*row("company/neu.txt"),
            (IndexEntry{"company/neu.txt", sha1_hex("eins"), 0, 4, kMarch5, kMarch5, false}));

  service_->clear_requests();
  // The feed now brings our own upload back; its tag matches, so nothing moves.
  sync_ok("OK – 1 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_TRUE(requests_with("PUT").empty()) << "an unchanged file causes no upload";
  for (const auto& get : requests_with("GET")) {
    EXPECT_EQ(get["headers"]["If-None-Match"], "\"" + sha1_hex("eins") + "\"");
  }

  write("company/neu.txt", "zwei!");
  sync_ok();
  EXPECT_EQ(service_->file("company/neu.txt"), "zwei!");
  auto second = requests_with("PUT");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["headers"]["If-Match"], "\"" + sha1_hex("eins") + "\"");
  EXPECT_EQ(row("company/neu.txt")->etag, sha1_hex("zwei!"));
  EXPECT_EQ(progress_->bytes, 5u);
}

TEST_F(SyncScenario, LocalEditMeetsNewerServiceVersion) {
  service_->put_file("company/report.pdf", "v1");
  sync_ok();
  service_->put_file("company/report.pdf", "v2", /*feed=*/false);  // someone else saved
  write("company/report.pdf", "mine");
  sync_ok("OK – 0 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");  // a conflict counts nothing

  EXPECT_EQ(read("company/report.pdf"), "v2");
  EXPECT_EQ(read("company/report.conflict-20240305140709.pdf"), "mine");
  // The copy is an ordinary new file: it went up in this run or goes up in the next.
  now_ += 60;
  sync_ok();
  EXPECT_EQ(service_->file("company/report.conflict-20240305140709.pdf"), "mine");
  EXPECT_EQ(service_->file("company/report.pdf"), "v2");
  // The service's version, once down, is not mistaken for a local edit again.
  EXPECT_EQ(files_in("company"),
            (std::vector<std::string>{"report.conflict-20240305140709.pdf", "report.pdf"}));
}

TEST_F(SyncScenario, ConflictNamesKeepTheExtension) {
  const struct {
    const char* name;
    const char* copy;
  } cases[] = {
      {"Makefile", "Makefile.conflict-20240305140709.bin"},
      {".profile", ".profile.conflict-20240305140709.bin"},
      {"archive.tar.gz", "archive.tar.conflict-20240305140709.gz"},
      {"notes.", "notes.conflict-20240305140709."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logical = std::string("company/") + c.name;
    service_->put_file(logical, "v1");
    sync_ok();
    service_->put_file(logical, "v2", false);
    write(logical, "mine");
    sync_ok();
    EXPECT_EQ(read(std::string("company/") + c.copy), "mine");
    EXPECT_EQ(read(logical), "v2");
  }
}

TEST_F(SyncScenario, ConflictCopyThatCannotBeMadeLeavesEverythingAlone) {
  service_->put_file("company/a.txt", "v1");
  sync_ok();
  service_->put_file("company/a.txt", "v2", false);
  write("company/a.txt", "mine");
  write("company/a.conflict-20240305140709.txt", "an older copy");  // the name is taken
  const auto before = row("company/a.txt");
  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read("company/a.txt"), "mine");
  EXPECT_EQ(read("company/a.conflict-20240305140709.txt"), "an older copy");
  EXPECT_EQ(row("company/a.txt"), before);
  EXPECT_EQ(progress_->errors, 1u);
  EXPECT_NE(
      stderr_.find("Upload-Fehler (company/a.txt): Konfliktkopie a.conflict-20240305140709.txt konnte nicht "
                   "angelegt werden: File exists (os error 17)\n"),
      std::string::npos)
      << stderr_;
}

TEST_F(SyncScenario, IncomingVersionNeverOverwritesUnsyncedLocalContent) {
  service_->put_file("company/same.txt", "v1");
  service_->put_file("company/edited.txt", "v1");
  sync_ok();
  write("company/edited.txt", "local work");
  service_->put_file("company/same.txt", "v2");
  service_->put_file("company/edited.txt", "v2");
  write("company/fresh.txt", "typed here first");
  service_->put_file("company/fresh.txt", "from the service");
  write("company/equal.txt", "identical");
  service_->put_file("company/equal.txt", "identical");
  sync_ok();

  EXPECT_EQ(read("company/same.txt"), "v2");
  EXPECT_EQ(read("company/edited.txt"), "v2");
  EXPECT_EQ(read("company/edited.conflict-20240305140709.txt"), "local work");
  EXPECT_EQ(read("company/fresh.txt"), "from the service");
  EXPECT_EQ(read("company/fresh.conflict-20240305140709.txt"), "typed here first");
  EXPECT_EQ(read("company/equal.txt"), "identical");
  EXPECT_EQ(files_in("company").size(), 6u) << "no copy of synced or identical files";
}

// The walk trusts a file the same run has just downloaded only while nothing has written to
// it since; a rewrite of the same size that puts the old mtime back must still go up.
TEST_F(SyncScenario, AFileRewrittenRightAfterItsDownloadStillGoesUp) {
  service_->put_file("company/a.txt", "service");
  service_->put_file("company/b.txt", "service");
  SyncEngine engine(live_->copy(), progress_, environment());
  ApiClient api(service_->base_url(), token_, 4711);
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  ContentCheck content(*index, {}, false, wall_clock_ns());
  const std::string key = "test";
  auto root = SyncRoot::open(folder_);
  ASSERT_TRUE(root);
  const ExcludeList excluded;
  const AppConfig config = live_->copy();
  auto claim = claim_sync_folder(*index, config);
  ASSERT_TRUE(claim) << claim.error();
  FolderGeneration generation(*index, config, *claim);
  SyncEngine::Run run{api, *index, content, key, *root, excluded, generation};
  for (const char* name : {"a.txt", "b.txt"}) {
    ChangeEntry entry{"company", std::nullopt, name, false, std::nullopt, 7, 1, std::nullopt};
    ASSERT_TRUE(engine.apply_remote_change(run, entry));
  }
  const auto mtime = fs::last_write_time(local("company/a.txt"));
  write("company/a.txt", "mine!!!");
  fs::last_write_time(local("company/a.txt"), mtime);
  service_->clear_requests();

  ASSERT_TRUE(engine.push_local_changes(run));
  EXPECT_EQ(service_->file("company/a.txt"), "mine!!!");
  EXPECT_EQ(service_->file("company/b.txt"), "service");
  EXPECT_EQ(requests_with("PUT").size(), 1u);
}

TEST_F(SyncScenario, ServiceDeletionsRemoveSyncedFilesButKeepLocalWork) {
  service_->put_file("company/alt.txt", "a");
  service_->put_file("company/Ordner/x.txt", "x");
  service_->put_file("company/Ordner/Unter/y.txt", "y");
  service_->put_file("company/bearbeitet.txt", "b");
  sync_ok();
  write("company/Ordner/Unter/neu.txt", "never synced");
  write("company/bearbeitet.txt", "edited locally");
  service_->delete_file("company/alt.txt");
  service_->delete_dir("company/Ordner");
  service_->delete_file("company/bearbeitet.txt");
  sync_ok();

  EXPECT_FALSE(exists("company/alt.txt"));
  EXPECT_FALSE(row("company/alt.txt"));
  EXPECT_FALSE(exists("company/Ordner/x.txt"));
  EXPECT_FALSE(exists("company/Ordner/Unter/y.txt"));
  EXPECT_EQ(read("company/Ordner/Unter/neu.txt"), "never synced");
  EXPECT_EQ(read("company/bearbeitet.txt"), "edited locally");
  // What stayed went up again as new files.
  EXPECT_EQ(service_->file("company/bearbeitet.txt"), "edited locally");
  EXPECT_EQ(service_->file("company/Ordner/Unter/neu.txt"), "never synced");
}

TEST_F(SyncScenario, DeletionOfWhatIsNotThereOrIsALink) {
  const auto outside = home_.path() / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "keep.txt", "not ours");
  fs::create_directories(local("company"));
  fs::create_symlink(outside, local("company/link"));
  service_->feed_entry({{"scope", "company"},
                        {"relative_path", "link"},
                        {"is_dir", true},
                        {"deleted_at", "2024-01-01T00:00:00Z"}});
  service_->feed_entry({{"scope", "company"},
                        {"relative_path", "nie-da.txt"},
                        {"is_dir", false},
                        {"deleted_at", "2024-01-01T00:00:00Z"}});
  sync_ok("OK – 2 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_FALSE(exists("company/link"));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "not ours");
}

TEST_F(SyncScenario, DownloadRefusalsAreSkippedOrCounted) {
  for (const char* name : {"weg.txt", "verboten.txt", "kaputt.txt", "gut.txt"}) {
    service_->put_file(std::string("company/") + name, name);
  }
  sync_ok();
  // Rows exist now; new versions arrive and their downloads are refused. The first one is gone
  // again by the time the client asks for it.
  for (const char* name : {"weg.txt", "verboten.txt", "kaputt.txt"}) {
    service_->put_file(std::string("company/") + name, "neu");
  }
  service_->delete_file("company/weg.txt", /*feed=*/false);
  service_->add_fault({{"logical_path", "company/verboten.txt"}, {"method", "GET"}, {"status", 403}});
  service_->add_fault({{"logical_path", "company/kaputt.txt"}, {"method", "GET"}, {"status", 500}});
  // The file the service no longer has goes up again from the folder: the fourth change.
  sync_ok("OK – 4 Änderungen verarbeitet (2 übersprungen, 1 Fehler)");

  EXPECT_EQ(stderr_,
            "Datei nicht auf Server, überspringe: company/weg.txt\n"
            "Keine Berechtigung: company/verboten.txt\n"
            "apply_remote_change Fehler (company/kaputt.txt): download failed: 500 Internal Server Error\n");
  EXPECT_EQ(read("company/weg.txt"), "weg.txt") << "a 404 leaves the local file alone";
  EXPECT_EQ(service_->file("company/weg.txt"), "weg.txt");
  EXPECT_EQ(row("company/weg.txt")->revision, 0)
      << "the row of the 404 was dropped and written anew by the upload";
  EXPECT_TRUE(row("company/verboten.txt")) << "a 403 keeps the row";
  EXPECT_EQ(read("company/kaputt.txt"), "kaputt.txt");
  EXPECT_EQ(progress_->total, 3u);
  EXPECT_EQ(progress_->processed, 4u);
}

TEST_F(SyncScenario, PathsLeavingTheFolderAreRefusedWithoutTouchingTheDisk) {
  const auto outside = home_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(local("company"));
  fs::create_symlink(outside, local("company/link"));
  for (const char* rel : {"../evil.txt", "a/../../evil.txt", "link/evil.txt"}) {
    service_->feed_entry({{"scope", "company"}, {"relative_path", rel}, {"is_dir", false}, {"size", 4}});
  }
  service_->feed_entry({{"scope", "company"}, {"relative_path", "../evil"}, {"is_dir", true}});
  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  // The link itself leads out of the folder: the local pass passes it over.
  EXPECT_EQ(*r, "OK – 4 Änderungen verarbeitet (1 übersprungen, 4 Fehler)");
  EXPECT_NE(stderr_.find("apply_remote_change Fehler (company/../evil.txt): "), std::string::npos) << stderr_;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(folder_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(home_.path() / "evil"));
  EXPECT_TRUE(requests_with("GET").empty()) << "refused entries send no request";
}

TEST_F(SyncScenario, FilesOutsideTheAreasAreSkippedEveryRun) {
  write("README.txt", "info");
  write("companyX/a.txt", "x");
  for (int run = 0; run < 2; ++run) {
    sync_ok("OK – 0 Änderungen verarbeitet (2 übersprungen, 0 Fehler)");
    EXPECT_NE(stderr_.find("Skip (nicht in company/ oder user/): README.txt\n"), std::string::npos);
    EXPECT_NE(stderr_.find("Skip (nicht in company/ oder user/): companyX/a.txt\n"), std::string::npos);
  }
  EXPECT_TRUE(requests_with("PUT").empty());
}

TEST_F(SyncScenario, FailedFeedEndsTheRunInError) {
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"status", 500}});
  write("company/a.txt", "never sent");
  auto r = sync_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "changes failed: 500 Internal Server Error");
  const auto s = progress_->snapshot();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "changes failed: 500 Internal Server Error");
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(requests_with("PUT").empty());
}

TEST_F(SyncScenario, MissingTokenSendsEmptyBearerAndEndsInError) {
  token_.clear();
  auto r = sync_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "changes failed: 401 Unauthorized");
  EXPECT_EQ(service_->requests().back()["headers"]["Authorization"], "Bearer ");
}

TEST_F(SyncScenario, CancelDuringTheRemotePassSkipsTheRest) {
  service_->put_file("company/1.txt", "1");
  service_->put_file("company/2.txt", "2");
  write("company/lokal.txt", "wait");
  service_->add_fault({{"logical_path", "company/1.txt"}, {"method", "GET"}, {"hold", true}});
  auto r = sync_and_cancel_when(
      [this](const SyncStatusDto& s) { return s.current == "company/1.txt" && service_holds(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vom Nutzer abgebrochen");
  EXPECT_FALSE(exists("company/1.txt")) << "the transfer in progress stops at once";
  EXPECT_EQ(files_in("company"), std::vector<std::string>{"lokal.txt"}) << "no temporary file is left";
  EXPECT_EQ(stderr_, "") << "a transfer cut off by the cancel is no fault";
  EXPECT_TRUE(requests_with("PUT").empty()) << "the local pass does not run";
  const auto s = progress_->snapshot();
  EXPECT_EQ(s.phase, "cancelled");
  EXPECT_EQ(s.message, "");
  EXPECT_TRUE(s.cancel_requested);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(live_->copy().last_seen_revision, 0) << "a cancelled remote pass keeps the position";
}

TEST_F(SyncScenario, CancelDuringTheLocalPassStopsAtTheNextEntry) {
  write("company/a/1.txt", "1");
  write("company/b/2.txt", "2");
  service_->add_fault({{"method", "PUT"}, {"hold", true}});
  auto r = sync_and_cancel_when(
      [this](const SyncStatusDto& s) { return s.phase == "uploading" && service_holds(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vom Nutzer abgebrochen");
  // The upload under way waits for its answer when the cancel comes: it is cut off, and no
  // other starts.
  EXPECT_EQ(requests_with("PUT").size(), 1u);
  EXPECT_EQ(service_->files().size(), 0u);
  EXPECT_EQ(progress_->snapshot().phase, "cancelled");
}

// Small bodies are fetched ahead of their turn on a second connection while earlier ones are
// put in place. A body fetched ahead must be what a body fetched in turn would be: asked for
// once, and judged against the file at its place when its turn comes, not when it was asked for.
TEST_F(SyncScenario, BodiesFetchedAheadAreAskedForOnceAndJudgedInTheirTurn) {
  std::vector<std::pair<std::string, std::string>> files;  // in the feed's order
  for (int i = 0; i < 40; ++i) {                           // more than are fetched ahead at once
    files.emplace_back("company/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                       "Inhalt " + std::to_string(i));
  }
  for (const auto& [logical, content] : files) service_->put_file(logical, content);
  // The first body waits in the service; the third has been asked for by then, and the user
  // creates a file at its place meanwhile.
  const std::string& third = files[2].first;
  service_->add_fault({{"logical_path", files[0].first}, {"method", "GET"}, {"hold", true}});
  auto r =
      sync_while([this](const SyncStatusDto&) { return service_holds(); }, [&] { write(third, "lokal"); });
  ASSERT_TRUE(r) << r.error();
  // 40 downloads, and the user's file goes up as a conflict copy.
  EXPECT_EQ(*r, "OK – 41 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  for (const auto& [logical, content] : files) EXPECT_EQ(read(logical), content) << logical;
  EXPECT_EQ(read("company/d2/f2.conflict-20240305140709.txt"), "lokal") << "the user's file is kept";
  EXPECT_EQ(requests_with("GET").size(), files.size()) << "every body is asked for once";
  expect_no_partial_downloads();
  expect_index_consistent();
}

// The feed's entries for the run's own uploads come back in the next run. A file the user has
// removed since is not fetched back, nor asked for ahead: a local deletion stays local.
TEST_F(SyncScenario, OwnUploadsRemovedSinceAreNeitherFetchedNorAskedFor) {
  write("company/a.txt", "a");
  write("company/b.txt", "b");
  sync_ok("OK – 2 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  fs::remove(local("company/a.txt"));
  fs::remove(local("company/b.txt"));
  service_->clear_requests();
  sync_ok();
  EXPECT_FALSE(exists("company/a.txt"));
  EXPECT_FALSE(exists("company/b.txt"));
  EXPECT_TRUE(requests_with("GET").empty());
}

// What the service answers for a file fetched ahead is the answer for that file; a connection
// that fails stops the fetching ahead, and every file is then fetched in its turn.
struct AheadCase {
  const char* name;
  nlohmann::json fault;  // for downloads
  size_t gets;           // GET requests the run makes
  const char* summary;
};
void PrintTo(const AheadCase& c, std::ostream* out) {
  *out << c.name;
}
class AnswersFetchedAhead : public SyncScenario, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(AnswersFetchedAhead, CountAsTheFilesOwn) {
  for (int i = 0; i < 4; ++i) service_->put_file("company/f" + std::to_string(i) + ".txt", "Inhalt");
  nlohmann::json fault = GetParam().fault;
  fault["method"] = "GET";
  fault["path_prefix"] = "/api/cloud/file";
  service_->add_fault(fault);
  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GetParam().summary) << stderr_;
  EXPECT_EQ(requests_with("GET").size(), GetParam().gets);
  expect_no_partial_downloads();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswersFetchedAhead,
    ::testing::Values(AheadCase{"unavailable",
                                {{"status", 503}, {"count", -1}},
                                4,
                                "OK – 4 Änderungen verarbeitet (0 übersprungen, 4 Fehler)"},
                      AheadCase{"gone",
                                {{"status", 404}, {"count", -1}},
                                4,
                                "OK – 4 Änderungen verarbeitet (4 übersprungen, 0 Fehler)"},
                      // The first body fetched ahead breaks off; it and the rest are fetched in their turn.
                      AheadCase{"cut",
                                {{"cut_after", 2}, {"count", 1}},
                                5,
                                "OK – 4 Änderungen verarbeitet (0 übersprungen, 0 Fehler)"}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

TEST_F(SyncScenario, ASecondStarterWhileARunIsGoingStartsNothing) {
  service_->put_file("company/slow.txt", "s");
  service_->add_fault({{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"hold", true}});
  auto first = sync_while(
      [this](const SyncStatusDto& s) { return s.current == "company/slow.txt" && service_holds(); },
      [&] {
        const auto during = progress_->snapshot();
        SyncEngine second(live_->copy(), progress_, environment());
        EXPECT_FALSE(second.try_full_sync());
        auto refused = second.full_sync();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Sync läuft bereits.");
        EXPECT_EQ(progress_->snapshot(), during) << "the loser changes nothing";
      });
  EXPECT_TRUE(first) << first.error();
  EXPECT_EQ(progress_->snapshot().phase, "done");
}

TEST_F(SyncScenario, FeedPositionAdvancesOnlyAfterACleanRemotePass) {
  service_->put_file("company/a.txt", "a");
  service_->put_file("company/b.txt", "b");
  service_->add_fault({{"logical_path", "company/b.txt"}, {"method", "GET"}, {"status", 500}});
  sync_ok();
  EXPECT_EQ(live_->copy().last_seen_revision, 0) << "a failed entry must come again";

  sync_ok("OK – 2 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_EQ(read("company/b.txt"), "b");
  const int64_t position = live_->copy().last_seen_revision;
  EXPECT_EQ(position, service_->revision());
  EXPECT_EQ(AppConfig::load().last_seen_revision, position) << "the position is saved";

  service_->put_file("company/c.txt", "c");
  sync_ok("OK – 1 Änderungen verarbeitet (0 übersprungen, 0 Fehler)");
  EXPECT_EQ(progress_->total, 1u) << "only what came after the position";
}

TEST_F(SyncScenario, PositionStaysWhenTheAccountChangedDuringTheRun) {
  service_->put_file("company/a.txt", "a");
  SyncEngine engine(live_->copy(), progress_, environment());
  AppConfig other = live_->copy();
  other.username = "someone@else.example";
  live_->replace(other);
  StderrCapture quiet;
  ASSERT_TRUE(engine.full_sync());
  EXPECT_EQ(live_->copy().last_seen_revision, 0);
}

TEST_F(SyncScenario, BackgroundLoopSyncsWhenSignedInAndReportsFailures) {
  service_->put_file("company/a.txt", "a");
  AppConfig signed_out = live_->copy();
  signed_out.customer_id = 0;
  live_->replace(signed_out);
  StderrCapture capture;
  {
    std::jthread loop([&](std::stop_token stop) {
      run_forever(progress_, live_, environment(), stop, std::chrono::milliseconds(50));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(progress_->phase(), "idle") << "no run while signed out";

    AppConfig signed_in = signed_out;
    signed_in.customer_id = 4711;
    live_->replace(signed_in);
    EXPECT_TRUE(testing::wait_until([&] { return exists("company/a.txt"); })) << "no run once signed in";
    EXPECT_EQ(read("company/a.txt"), "a");

    service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"status", 503}, {"count", -1}});
    EXPECT_TRUE(testing::wait_until([&] { return !capture.text().empty(); }))
        << "the failure is never reported";
  }
  EXPECT_EQ(capture.text().rfind("Sync-Fehler: changes failed: 503 Service Unavailable\n", 0), 0u)
      << capture.text();
  service_->clear_faults();
}

// The desktop's loop: no run while the service cannot be reached, however many cycles pass; a
// run at once when woken (the network came back, a login), not after the interval.
TEST_F(SyncScenario, DesktopLoopWaitsWhileOfflineAndRunsWhenWoken) {
  service_->put_file("company/a.txt", "a");
  auto state = std::make_shared<AppState>(progress_, live_->copy());
  state->offline = true;
  std::atomic<int> cycles{0};
  std::atomic<int> token_reads{0};
  SyncEnvironment env = environment();
  env.live_config = state->config;
  const auto read_token = env.read_token;
  env.read_token = [&](const AppConfig& config) {
    ++token_reads;
    return read_token(config);
  };
  // An hour between cycles: only a wake can start the second one in time.
  BackgroundSync loop(state, env, std::chrono::hours(1), [&] { ++cycles; });
  {
    std::jthread thread([&](std::stop_token stop) { loop.run(stop); });
    for (int i = 0; i < 5; ++i) {
      for (int k = 0; k < 500 && cycles < i + 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      loop.wake();
    }
    for (int k = 0; k < 500 && cycles < 6; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(cycles, 6);
    EXPECT_EQ(token_reads, 0) << "offline: no run was attempted";
    EXPECT_EQ(progress_->phase(), "idle");

    state->offline = false;
    loop.wake();
    for (int k = 0; k < 500 && !exists("company/a.txt"); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read("company/a.txt"), "a");
    thread.request_stop();
  }
  EXPECT_EQ(token_reads, 1);
}

// What the window lists: each file with what happened to it, newest last in the record.
TEST_F(SyncScenario, RunsRecordTheirActivity) {
  service_->put_file("company/down.txt", "d");
  write("company/up.txt", "u");
  write("outside.txt", "o");
  StderrCapture quiet;
  ASSERT_TRUE(SyncEngine(live_->copy(), progress_, environment()).full_sync());
  std::vector<std::pair<Activity::Kind, std::string>> seen;
  for (const auto& a : progress_->activities()) seen.emplace_back(a.kind, a.logical_path);
  std::vector<std::pair<Activity::Kind, std::string>> want = {
      {Activity::Kind::downloaded, "company/down.txt"},
      {Activity::Kind::ignored, "outside.txt"},
      {Activity::Kind::uploaded, "company/up.txt"},
  };
  // The walk's order is the directory's.
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
  EXPECT_GT(progress_->last_success_at(), 0);
}

// Links are followed only to targets inside the folder: a link to a private key elsewhere must
// never send the key up.
TEST_F(SyncScenario, LinksAreFollowedOnlyToTargetsInsideTheFolder) {
  const auto secret = home_.path() / ".ssh" / "id_ed25519";
  testing::write_file(secret, "PRIVATE KEY");
  write("company/echt.txt", "inside");
  fs::create_symlink(secret, local("company/schluessel"));
  fs::create_symlink("../../.ssh", local("company/ssh-ordner"));
  fs::create_directories(local("user/7"));
  fs::create_symlink(local("company/echt.txt"), local("user/7/verweis.txt"));
  sync_ok("OK – 2 Änderungen verarbeitet (2 übersprungen, 0 Fehler)");
  EXPECT_NE(stderr_.find("Skip (Link führt aus dem Sync-Ordner hinaus): company/schluessel\n"),
            std::string::npos)
      << stderr_;
  EXPECT_NE(stderr_.find("Skip (Link führt aus dem Sync-Ordner hinaus): company/ssh-ordner\n"),
            std::string::npos);
  EXPECT_EQ(service_->file("company/schluessel"), std::nullopt);
  EXPECT_EQ(service_->file("user/7/verweis.txt"), "inside");
}

// ---------------------------------------------------------------------------------------------
// Change detection by stamps: a file is read only when it may have changed.

class ChangeDetection : public SyncScenario {
 protected:
  static uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return 0;
  }
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
};

TEST_F(ChangeDetection, AnUnchangedTreeIsNotReadAgain) {
  const std::string big(1 << 20, 'x');
  for (const char* name : {"company/a.bin", "company/b.bin", "user/7/c.bin"}) write(name, big);
  ASSERT_TRUE(sync_with(fine_environment()));  // uploads, and takes the stamps
  settle();
  ASSERT_TRUE(sync_with(fine_environment()));  // the first reading after the upload settles them
  settle();
  service_->clear_requests();
  const uint64_t before = bytes_read_by_this_process();
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_LT(bytes_read_by_this_process() - before, 512u * 1024) << "3 MiB of unchanged files were read";
  EXPECT_EQ(requests_with("PUT").size(), 0u);
}

// Names whose order by name is not the byte order of their paths ('-', ' ' and '.' sort
// before '/', '0' after it): the walk meets each once and finds its row, so an unchanged file
// stays where it is and a changed one goes up against its row's tag.
const std::vector<std::string> kNamesOutOfOrder = {
    "company/x.txt", "company/x/y", "company/x/y.z/w", "company/x/y-z", "company/x/yz", "company/x-y",
    "company/x0",    "company/x y", "user/7/x/y",      "user/7/x.txt",  "user/7/x-y"};

TEST_F(ChangeDetection, NamesOutOfTheirByteOrderAreEachMetOnceAndFound) {
  for (const auto& name : kNamesOutOfOrder) write(name, "first " + name);
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(requests_with("PUT").size(), kNamesOutOfOrder.size());
  settle();
  ASSERT_TRUE(sync_with(fine_environment()));
  settle();
  service_->clear_requests();
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(requests_with("PUT").size(), 0u) << "an unchanged file went up: its row was not found";

  for (const auto& name : kNamesOutOfOrder) write(name, "second " + name);
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  const auto puts = requests_with("PUT");
  EXPECT_EQ(puts.size(), kNamesOutOfOrder.size());
  for (const auto& put : puts) EXPECT_TRUE(put["headers"].contains("If-Match")) << put["query"];
  for (const auto& name : kNamesOutOfOrder) EXPECT_EQ(service_->file(name), "second " + name);
  expect_converged();
}

// The walk sends in the byte order of the paths: a cancel while one upload waits leaves the
// rows of that file and of every file after it as they were, and the next run sends the rest.
TEST_F(ChangeDetection, ACancelMidWalkLeavesTheRowsItDidNotReachAsTheyWere) {
  for (const auto& name : kNamesOutOfOrder) write(name, "first " + name);
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  settle();
  ASSERT_TRUE(sync_with(fine_environment()));
  const auto before = testing::read_index(CacheIndex::default_path()).etags;
  ASSERT_EQ(before.size(), kNamesOutOfOrder.size());

  for (const auto& name : kNamesOutOfOrder) write(name, "second " + name);
  const std::string held = "company/x/y";
  service_->add_fault({{"logical_path", held}, {"method", "PUT"}, {"hold", true}});
  auto r = sync_and_cancel_when(
      [this](const SyncStatusDto& s) { return s.phase == "uploading" && service_holds(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vom Nutzer abgebrochen");
  const auto after = testing::read_index(CacheIndex::default_path());
  EXPECT_EQ(after.integrity, "ok");
  for (const auto& name : kNamesOutOfOrder) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.etags.contains(name));
    EXPECT_EQ(after.etags.at(name), name < held ? sha1_hex("second " + name) : before.at(name));
  }

  service_->clear_faults();
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  for (const auto& name : kNamesOutOfOrder) EXPECT_EQ(service_->file(name), "second " + name);
  expect_converged();
}

// On a kernel whose time stamps move in ticks, a rewrite of the same size within the tick of
// the last reading leaves every field of the stamp as it was. Such a stamp is racy: the file is
// read again however often the stamp stays the same.
TEST_F(ChangeDetection, ARewriteWithinTheStampsTickIsStillFound) {
  SyncEnvironment coarse = environment();
  coarse.stamps.resolution = std::chrono::hours(24 * 30);  // one tick for the whole test
  coarse.stamps.coarsen = true;
  write("company/a.txt", "first");
  ASSERT_TRUE(sync_with(coarse));
  ASSERT_TRUE(sync_with(coarse));
  write("company/a.txt", "other");  // same size, same inode, same coarse times
  ASSERT_TRUE(sync_with(coarse)) << stderr_;
  EXPECT_EQ(service_->file("company/a.txt"), "other");
}

// ext4 hands a freed inode to the next new file at once: a file deleted and written anew with
// the same size and mtime has the old stamp but for its ctime.
TEST_F(ChangeDetection, AReplacedFileWithTheSameSizeAndTimeIsReadAgain) {
  write("company/a.txt", "first");
  ASSERT_TRUE(sync_with(fine_environment()));
  settle();
  ASSERT_TRUE(sync_with(fine_environment()));
  settle();
  const auto mtime = fs::last_write_time(local("company/a.txt"));
  fs::remove(local("company/a.txt"));
  write("company/a.txt", "other");
  fs::last_write_time(local("company/a.txt"), mtime);
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(service_->file("company/a.txt"), "other");
}

// A stamp that lies (content changed while inode, mtime and ctime stayed: a disk or a crash, no
// program) is caught by the run that reads every file: asked for with --verify, and once a day
// anyway. Such a change is damage, never an edit: the service's version comes back and the
// changed content is kept beside it, never sent.
TEST_F(ChangeDetection, AFullReadFindsWhatALyingStampHides) {
  const struct {
    const char* name;
    bool verify;
    int64_t hours_since_full_read;
    bool found;
  } cases[] = {
      {"ordinary run", false, 1, false},
      {"--verify", true, 1, true},
      {"a day later", false, 24, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    token_ = service_->add_account(TestAccount{});
    fs::remove_all(folder_);
    fs::remove(CacheIndex::default_path());
    write("company/a.txt", "first");
    ASSERT_TRUE(sync_with(fine_environment()));
    write("company/a.txt", "other");
    settle();
    {
      // The stamp of the edited file, recorded with the old digest.
      auto index = CacheIndex::open();
      ASSERT_TRUE(index);
      const auto stamp = file_stamp(local("company/a.txt"));
      ASSERT_TRUE(index->put_stamp("company/a.txt", StampRecord{*stamp, sha1_hex("first"), wall_clock_ns()}));
      ASSERT_TRUE(index->put_number("last_full_read_at", now_ - c.hours_since_full_read * 3600));
    }
    SyncEnvironment env = fine_environment();
    env.verify = c.verify;
    ASSERT_TRUE(sync_with(env)) << stderr_;
    EXPECT_EQ(service_->file("company/a.txt"), "first");
    EXPECT_EQ(read("company/a.txt"), c.found ? "first" : "other");
    EXPECT_EQ(exists("company/a.conflict-20240305140709.txt"), c.found);
    if (c.found) {
      EXPECT_EQ(read("company/a.conflict-20240305140709.txt"), "other");
    }
  }
}

// A run that reads every file still trusts the digests it took itself: the first sync (due for
// its first full read) and --verify do not read again what they have just downloaded, while
// every other file is read.
TEST_F(ChangeDetection, AFullReadDoesNotReadWhatTheRunHasJustDownloaded) {
  for (const char* name : {"company/a.txt", "company/d/b.txt", "user/7/c.txt"})
    service_->put_file(name, name);
  write("company/mine.txt", "nur hier");
  ASSERT_TRUE(sync_with(fine_environment())) << stderr_;
  EXPECT_EQ(read("company/d/b.txt"), "company/d/b.txt");
  EXPECT_EQ(service_->file("company/mine.txt"), "nur hier");
  EXPECT_EQ(progress_->files_read.load(), 1u) << "the first sync reads the file it found, not its downloads";

  service_->put_file("company/a.txt", "neu");
  service_->put_file("company/e.txt", "neu");
  SyncEnvironment verify = fine_environment();
  verify.verify = true;
  ASSERT_TRUE(sync_with(verify)) << stderr_;
  EXPECT_EQ(read("company/a.txt"), "neu");
  EXPECT_EQ(read("company/e.txt"), "neu");
  // a.txt once before it is replaced; b, c and mine.txt by the full read.
  EXPECT_EQ(progress_->files_read.load(), 4u);
}

}  // namespace
}  // namespace orbitfolio
