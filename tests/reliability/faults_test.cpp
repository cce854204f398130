// Faults injected into whole sync runs: the service fails, cuts or stalls a transfer, dies in
// the middle of a run or falls silent; the disk fills up; the folder holds things a walk can
// trip over. Whatever happens, a run ends (with an error or counted failures, as documented),
// the old local file is intact, no partial download stays behind, the index never claims a
// version the disk does not hold, and once the fault is gone the next run converges.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/reference_service.hpp"
#include "sync_fixture.hpp"

namespace orbitfolio::reliability {
namespace {

std::string conflict_name(const std::string& stem, const std::string& ext) {
  return stem + ".conflict-20240305140709." + ext;
}

class Faults : public SyncScenario {
 protected:
  // Each case of a table starts from nothing: empty service, folder, index and feed position.
  void start_afresh() {
    service_->reset();
    token_ = service_->add_account(TestAccount{});
    live_->update([](AppConfig& a) {
      a.last_seen_revision = 0;
      return true;
    });
    fs::remove_all(folder_);
    fs::remove(CacheIndex::default_path());
    fs::create_directories(folder_);
    http_ = HttpOptions{};
  }
};

// ---------------------------------------------------------------------------------------------
// Downloads

struct TransferFault {
  const char* what;
  json fault;           // without method and path
  bool silent = false;  // needs the short stall timeout
};

const TransferFault kDownloadFaults[] = {
    {"status 500", {{"status", 500}}},
    {"status 503 with a body", {{"status", 503}, {"body", "maintenance"}}},
    {"body cut after 1000 bytes", {{"cut_after", 1000}}},
    {"body cut before its first byte", {{"cut_after", 0}}},
    {"slow start, then cut", {{"delay_ms", 300}, {"cut_after", 70000}}},
    {"redirect loop", {{"redirect_loop", true}}},
    {"silent service", {{"stall", true}}, true},
};

TEST_F(Faults, FailedDownloadsKeepTheOldFileAndComeAgain) {
  for (const auto& c : kDownloadFaults) {
    SCOPED_TRACE(c.what);
    start_afresh();

    service_->put_file("company/doc.txt", "v1");
    service_->put_file("company/other.txt", "unrelated");
    sync_ok();
    const int64_t position = live_->copy().last_seen_revision;

    service_->put_file("company/doc.txt", big('2'));
    service_->put_file("company/neu.bin", big('n'));
    for (const char* path : {"company/doc.txt", "company/neu.bin"}) {
      json fault = c.fault;
      fault["method"] = "GET";
      fault["logical_path"] = path;
      fault["count"] = -1;
      service_->add_fault(fault);
    }
    if (c.silent) http_.stall_timeout = kShortStall;

    auto r = sync_once();
    ASSERT_TRUE(r) << "a failed download does not end the run: " << r.error();
    EXPECT_EQ(progress_->errors, 2u) << stderr_;
    EXPECT_NE(stderr_.find("apply_remote_change Fehler (company/doc.txt): "), std::string::npos) << stderr_;
    EXPECT_EQ(read("company/doc.txt"), "v1");
    EXPECT_EQ(read("company/other.txt"), "unrelated");
    EXPECT_FALSE(exists("company/neu.bin"));
    expect_no_partial_downloads();
    expect_index_consistent();
    EXPECT_EQ(live_->copy().last_seen_revision, position) << "failed entries must come again";
    EXPECT_EQ(sha1_hex(service_->file("company/doc.txt").value_or("")), sha1_hex(big('2')))
        << "the old local file never goes up";

    service_->clear_faults();
    http_ = HttpOptions{};
    sync_ok();
    EXPECT_EQ(progress_->errors, 0u) << stderr_;
    EXPECT_EQ(sha1_hex(read("company/doc.txt")), sha1_hex(big('2')));
    expect_converged();
  }
}

// A transport error names the URL, and a URL can hold "404" or "403" in its port or its path.
// Such an error was taken for the service's answer: the entry was skipped as missing or
// forbidden, the run counted clean, the feed position moved past it, and the file never
// arrived (and in the local pass, ours would then have gone up over theirs). Found when a
// reference service happened to listen on port 44043.
TEST_F(Faults, TransportErrorsAreNeverTakenForMissingOrForbiddenFiles) {
  const std::string names[] = {"company/fehler-404.txt", "company/403/verboten.txt"};
  for (const auto& name : names) service_->put_file(name, "v1");
  service_->put_file("company/kollision-404.txt", "v1");
  sync_ok();
  const int64_t position = live_->copy().last_seen_revision;
  for (const auto& name : names) {
    service_->put_file(name, big('2'));
    service_->add_fault({{"method", "GET"}, {"logical_path", name}, {"cut_after", 100}, {"count", -1}});
  }
  // And one that the local pass meets: ours refused, theirs cut while it arrives.
  service_->put_file("company/kollision-404.txt", "theirs", /*feed=*/false);
  write("company/kollision-404.txt", "mine");
  service_->add_fault(
      {{"method", "GET"}, {"logical_path", "company/kollision-404.txt"}, {"cut_after", 2}, {"count", -1}});

  auto r = sync_once();
  EXPECT_EQ(diagnostics_starting("Datei nicht auf Server"), 0u) << stderr_;
  EXPECT_EQ(diagnostics_starting("Keine Berechtigung"), 0u) << stderr_;
  EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler (company/"), 2u) << stderr_;
  EXPECT_EQ(live_->copy().last_seen_revision, position) << "the cut entries must come again";
  EXPECT_FALSE(r) << "the local pass's failed download ends the run";
  EXPECT_EQ(service_->file("company/kollision-404.txt"), "theirs") << "ours never replaces theirs unseen";
  EXPECT_EQ(read("company/kollision-404.txt"), "mine");
  expect_index_consistent({"company/kollision-404.txt"});

  service_->clear_faults();
  sync_ok();
  for (const auto& name : names) EXPECT_EQ(sha1_hex(read(name)), sha1_hex(big('2')));
  EXPECT_EQ(read("company/kollision-404.txt"), "theirs");
  EXPECT_EQ(read("company/" + conflict_name("kollision-404", "txt")), "mine");
  sync_ok();
  expect_converged();
}

// ---------------------------------------------------------------------------------------------
// Uploads

const TransferFault kUploadFaults[] = {
    {"status 500", {{"status", 500}}},
    {"body cut after 1000 bytes", {{"cut_after", 1000}, {"cut_side", "request"}}},
    {"body cut before its first byte", {{"cut_after", 0}, {"cut_side", "request"}}},
    {"silent service", {{"stall", true}}, true},
};

TEST_F(Faults, FailedUploadsLeaveTheServiceVersionWholeAndGoUpNextTime) {
  for (const auto& c : kUploadFaults) {
    SCOPED_TRACE(c.what);
    start_afresh();

    service_->put_file("company/doc.txt", "v1");
    sync_ok();
    write("company/doc.txt", big('L'));
    write("company/lokal.bin", big('l'));
    for (const char* path : {"company/doc.txt", "company/lokal.bin"}) {
      json fault = c.fault;
      fault["method"] = "PUT";
      fault["logical_path"] = path;
      fault["count"] = -1;
      service_->add_fault(fault);
    }
    if (c.silent) http_.stall_timeout = kShortStall;

    auto r = sync_once();
    ASSERT_TRUE(r) << "a failed upload does not end the run: " << r.error();
    EXPECT_EQ(progress_->errors, 2u) << stderr_;
    EXPECT_NE(stderr_.find("Upload-Fehler (company/doc.txt): "), std::string::npos) << stderr_;
    EXPECT_EQ(service_->file("company/doc.txt"), "v1") << "never a truncated body on the service";
    EXPECT_EQ(service_->file("company/lokal.bin"), std::nullopt);
    EXPECT_EQ(sha1_hex(read("company/doc.txt")), sha1_hex(big('L')));
    EXPECT_EQ(sha1_hex(read("company/lokal.bin")), sha1_hex(big('l')));
    expect_index_consistent({"company/doc.txt"});

    service_->clear_faults();
    http_ = HttpOptions{};
    sync_ok();
    EXPECT_EQ(sha1_hex(service_->file("company/doc.txt").value_or("")), sha1_hex(big('L')));
    EXPECT_EQ(sha1_hex(service_->file("company/lokal.bin").value_or("")), sha1_hex(big('l')));
    sync_ok();  // brings the feed entries of our own uploads back
    expect_converged();
  }
}

// ---------------------------------------------------------------------------------------------
// The change feed: without it the run has nothing to go on and ends in error.

TEST_F(Faults, UnreadableFeedEndsTheRunBeforeAnythingIsTouched) {
  const struct {
    const char* what;
    json fault;
    const char* message_start;
    bool silent = false;
  } cases[] = {
      {"status 500", {{"status", 500}}, "changes failed: 500 Internal Server Error"},
      {"status 401", {{"status", 401}}, "changes failed: 401 Unauthorized"},
      {"cut mid-body", {{"cut_after", 12}}, "error reading response body for url ("},
      {"not JSON", {{"status", 200}, {"body", "<html>oops</html>"}}, "error decoding response body"},
      {"truncated JSON",
       {{"status", 200}, {"body", "{\"changes\":[{\"scope\":\"company\""}},
       "error decoding response body"},
      {"wrong shape",
       {{"status", 200}, {"body", "{\"changes\":{},\"current_revision\":1}"}},
       "error decoding response body"},
      {"silent service", {{"stall", true}}, "error ", true},
  };
  service_->put_file("company/a.txt", "a1");
  service_->put_file("company/b.txt", "b1");
  sync_ok();
  service_->put_file("company/a.txt", "a2");
  write("company/b.txt", "b-local");
  const auto before = snapshot(folder_);
  const auto files_before = service_->files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json fault = c.fault;
    fault["path_prefix"] = "/api/cloud/changes";
    service_->add_fault(fault);
    http_.stall_timeout = c.silent ? kShortStall : HttpOptions{}.stall_timeout;
    auto r = sync_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
    EXPECT_EQ(progress_->snapshot().phase, "error");
    EXPECT_EQ(snapshot(folder_), before);
    EXPECT_EQ(service_->files(), files_before) << "the local pass must not run";
    service_->clear_faults();
  }
  http_ = HttpOptions{};
  sync_ok();
  EXPECT_EQ(read("company/a.txt"), "a2");
  EXPECT_EQ(service_->file("company/b.txt"), "b-local");
  sync_ok();
  expect_converged();
}

// ---------------------------------------------------------------------------------------------
// A service that is gone or says nothing cannot hold a run.

TEST_F(Faults, NothingListeningEndsTheRunAtOnce) {
  // Nothing listens on port 1 of the loopback address: every connection is refused.
  base_url_ = "http://127.0.0.1:1";
  write("company/a.txt", "kept");
  auto r = sync_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "error sending request for url (http://127.0.0.1:1/api/cloud/changes?customer_id=4711&since=0)");
  EXPECT_EQ(read("company/a.txt"), "kept");
}

TEST_F(Faults, SilentServiceCannotHangARun) {
  http_.stall_timeout = kShortStall;
  service_->put_file("company/a.txt", "a");
  sync_ok();
  service_->put_file("company/a.txt", "a2");
  service_->put_file("company/b.txt", "b");
  write("company/up.txt", "u");
  // Every data request from now on is answered with silence.
  service_->add_fault({{"path_prefix", "/api/cloud/file"}, {"stall", true}, {"count", -1}});
  auto r = sync_once();  // bounded inside
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress_->errors, 3u) << stderr_;
  EXPECT_EQ(read("company/a.txt"), "a");
  expect_no_partial_downloads();
  expect_index_consistent({"company/up.txt"});
  service_->clear_faults();
  sync_ok();
  sync_ok();
  expect_converged();
}

// The service process is killed while the run waits for its answer, and comes back empty (it
// keeps nothing on disk); the files are put back as they were. The client's own files and
// index carry the run over.
TEST_F(Faults, ServiceDiesInTheMiddleOfARun) {
  const fs::path marker = home_.path() / "dying-service-data";
  const fs::path accounts = home_.path() / "accounts.json";
  const std::string fixed_token = "fixed-token-for-the-dying-service";
  {
    json a = {{"email", TestAccount{}.email},
              {"app_password", TestAccount{}.app_password},
              {"customer_id", TestAccount{}.customer_id},
              {"user_id", TestAccount{}.user_id},
              {"token", fixed_token}};
    testing::write_file(accounts, json::array({a}).dump());
  }
  const std::map<std::string, std::string> content = {{"company/1.txt", "eins"},
                                                      {"company/2.bin", big('2')},
                                                      {"company/3.txt", "drei"},
                                                      {"user/7/4.txt", "vier"}};
  auto start_service = [&] {
    auto s = std::make_unique<ReferenceService>(
        std::vector<std::string>{"--data-dir", marker.string(), "--accounts-file", accounts.string()});
    for (const auto& [path, text] : content) s->put_file(path, text);
    return s;
  };
  auto dying = start_service();
  token_ = fixed_token;
  base_url_ = dying->base_url();
  write("company/3.txt", "drei, lokal");  // unsynced local content in the way of a download
  write("company/hoch.txt", "geht hoch");
  dying->add_fault({{"method", "GET"}, {"logical_path", "company/2.bin"}, {"hold", true}});

  auto r =
      sync_while([&](const SyncStatusDto& s) { return s.current == "company/2.bin" && dying->held() == 1; },
                 [&] {
                   // The request waits in the service: kill it without warning.
                   const pid_t pid = child_pid_with_argument(marker.string());
                   ASSERT_GT(pid, 0);
                   ::kill(pid, SIGKILL);
                 });
  ASSERT_TRUE(r) << "the feed had arrived, so the run goes on and counts failures: " << r.error();
  EXPECT_GE(progress_->errors, 3u) << stderr_;
  EXPECT_EQ(read("company/1.txt"), "eins");
  EXPECT_FALSE(exists("company/2.bin"));
  EXPECT_EQ(read("company/3.txt"), "drei, lokal");
  expect_no_partial_downloads();
  expect_index_consistent({"company/3.txt"});
  EXPECT_EQ(live_->copy().last_seen_revision, 0);

  dying.reset();  // reaps the killed process
  auto back = start_service();
  base_url_ = back->base_url();
  sync_ok();
  EXPECT_EQ(sha1_hex(read("company/2.bin")), sha1_hex(big('2')));
  EXPECT_EQ(read("company/3.txt"), "drei");
  EXPECT_EQ(read("company/" + conflict_name("3", "txt")), "drei, lokal");
  EXPECT_EQ(back->file("company/hoch.txt"), "geht hoch");
  // Convergence against the restarted service.
  EXPECT_EQ(folder_digests(folder_), service_etags(*back));
  expect_no_partial_downloads();
  expect_index_consistent();
}

// ---------------------------------------------------------------------------------------------
// A full disk: the sync folder is a 1 MB tmpfs. Needs root and a kernel that lets us mount.

class FullDisk : public SyncScenario {
 protected:
  void SetUp() override {
    SyncScenario::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    SyncScenario::TearDown();
  }
  uint64_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(folder_.c_str(), &st);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  bool mounted_ = false;
};

TEST_F(FullDisk, DownloadsThatDoNotFitFailPerEntryAndLoseNothing) {
  service_->put_file("company/klein.txt", "klein");
  service_->put_file("company/bleibt.txt", "bleibt");
  sync_ok();
  const uint64_t free_before = free_bytes();

  service_->put_file("company/bleibt.txt", big('B', 2 << 20));
  service_->put_file("company/gross.bin", big('G', 2 << 20));
  service_->put_file("company/passt.txt", "passt noch");
  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(progress_->errors, 2u) << stderr_;
  EXPECT_NE(stderr_.find(
                "apply_remote_change Fehler (company/bleibt.txt): No space left on device (os error 28)\n"),
            std::string::npos)
      << stderr_;
  EXPECT_NE(
      stderr_.find("apply_remote_change Fehler (company/gross.bin): No space left on device (os error 28)\n"),
      std::string::npos)
      << stderr_;
  EXPECT_EQ(read("company/bleibt.txt"), "bleibt");
  EXPECT_EQ(read("company/klein.txt"), "klein");
  EXPECT_EQ(read("company/passt.txt"), "passt noch") << "a file that fits still arrives";
  EXPECT_FALSE(exists("company/gross.bin"));
  expect_no_partial_downloads();
  expect_index_consistent();
  EXPECT_GE(free_bytes() + 4096, free_before - 4096) << "the space of the partial files is given back";

  // More room: the next run brings the rest.
  ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=8m"), 0);
  sync_ok();
  expect_converged();
}

// ---------------------------------------------------------------------------------------------
// Things in the folder that a walk can trip over.

// Whether this process reads a file whose permissions forbid it (root with its usual
// capabilities does).
bool can_read_without_permissions() {
  char path[] = "/tmp/orbitfolio-permission-probe-XXXXXX";
  const int made = ::mkstemp(path);
  if (made < 0) return false;
  ::close(made);
  ::chmod(path, 0);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  ::unlink(path);
  return fd >= 0;
}

TEST_F(Faults, EntriesThatCannotBeReadAreCountedNotFollowed) {
  write("company/normal.txt", "ok");
  ASSERT_EQ(::mkfifo(local("company/pipe").c_str(), 0644), 0);
  fs::create_symlink("/nonexistent/orbitfolio-target", local("company/dangling"));
  fs::create_symlink("loop", local("company/loop"));
  fs::create_symlink("ping", local("company/pong"));
  fs::create_symlink("pong", local("company/ping"));
  fs::create_directory_symlink(".", local("company/self"));  // a cycle for anything that follows links
  fs::create_directory_symlink("..", local("company/up"));
  // Root reads a file without permissions, and then it is no fault. As root the test command
  // runs this test a second time with the capabilities that allow that dropped
  // (tests/reliability/without_file_privileges.sh), so both cases run in every CI run.
  const bool unreadable = !can_read_without_permissions();
  if (unreadable) {
    write("company/locked.txt", "no access");
    fs::permissions(local("company/locked.txt"), fs::perms::none);
  }

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = sync_once();
    ASSERT_TRUE(r) << r.error();
    const struct {
      const char* path;
      const char* reason;
    } expected[] = {
        {"company/pipe", "not a regular file"},
        {"company/dangling", "No such file or directory (os error 2)"},
        {"company/loop", "Too many levels of symbolic links (os error 40)"},
        {"company/ping", "Too many levels of symbolic links (os error 40)"},
        {"company/pong", "Too many levels of symbolic links (os error 40)"},
        {"company/self", "Is a directory (os error 21)"},
        {"company/up", "Is a directory (os error 21)"},
    };
    for (const auto& e : expected) {
      EXPECT_NE(stderr_.find(std::string("Upload-Fehler (") + e.path + "): " + e.reason + "\n"),
                std::string::npos)
          << e.path << "\n"
          << stderr_;
    }
    if (unreadable) {
      EXPECT_NE(stderr_.find("Upload-Fehler (company/locked.txt): Permission denied (os error 13)\n"),
                std::string::npos)
          << stderr_;
    }
    EXPECT_EQ(progress_->errors, std::size(expected) + (unreadable ? 1 : 0)) << stderr_;
  }
  EXPECT_EQ(service_->files().size(), 1u) << service_->files().dump();
  EXPECT_EQ(service_->file("company/normal.txt"), "ok");
  EXPECT_TRUE(fs::is_fifo(local("company/pipe"))) << "the pipe is left as it is";
}

TEST_F(Faults, FilesVanishingDuringTheWalk) {
  for (const char* dir : {"a", "b", "c"}) write(std::string("company/") + dir + "/f.txt", dir);
  service_->add_fault({{"method", "PUT"}, {"hold", true}});
  std::string first;
  auto r = sync_while([this](const SyncStatusDto& s) { return s.phase == "uploading" && service_holds(); },
                      [&] {
                        first = progress_->current();
                        // Everything but the file going up right now disappears: one directory whole, the
                        // other's file only.
                        bool whole = true;
                        for (const char* dir : {"a", "b", "c"}) {
                          const std::string path = std::string("company/") + dir + "/f.txt";
                          if (path == first) continue;
                          if (whole) {
                            fs::remove_all(local(std::string("company/") + dir));
                          } else {
                            fs::remove(local(path));
                          }
                          whole = false;
                        }
                      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(progress_->errors, 1u) << stderr_;
  if (progress_->errors == 1) {
    EXPECT_NE(stderr_.find("No such file or directory (os error 2)"), std::string::npos) << stderr_;
  }
  ASSERT_EQ(service_->files().size(), 1u) << service_->files().dump();
  EXPECT_TRUE(service_->files().contains(first));
  service_->clear_faults();
  sync_ok();
  EXPECT_EQ(progress_->errors, 0u) << stderr_;
  sync_ok();
  expect_converged();
}

TEST_F(Faults, FileAndDirectoryChangingPlaces) {
  service_->put_file("company/wird-ordner.txt", "file");
  service_->put_file("company/bleibt-ordner/x.txt", "x");
  sync_ok();

  // Here the file became a directory; on the service it changed as a file.
  fs::remove(local("company/wird-ordner.txt"));
  write("company/wird-ordner.txt/innen.txt", "innen");
  service_->put_file("company/wird-ordner.txt", "file v2");
  // Here a directory became a file with unsynced content; the service adds to the directory
  // and announces it as a directory again.
  fs::remove_all(local("company/bleibt-ordner"));
  write("company/bleibt-ordner", "now a file");
  service_->put_file("company/bleibt-ordner/y.txt", "y");
  service_->make_dir("company/bleibt-ordner");

  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(
      stderr_.find("apply_remote_change Fehler (company/wird-ordner.txt): Is a directory (os error 21)\n"),
      std::string::npos)
      << stderr_;
  EXPECT_NE(stderr_.find("apply_remote_change Fehler (company/bleibt-ordner/y.txt): "), std::string::npos)
      << stderr_;
  EXPECT_EQ(read("company/wird-ordner.txt/innen.txt"), "innen");
  EXPECT_EQ(read("company/bleibt-ordner"), "now a file");
  expect_no_partial_downloads();
  EXPECT_EQ(service_->file("company/wird-ordner.txt/innen.txt"), "innen") << "new local content goes up";
}

// Both sides created the same name, and theirs fails to come down in the run that meets ours.
// Ours has no row and would go up without a condition, replacing theirs: it waits for the run
// that fetches theirs again, which keeps ours beside it.
TEST_F(Faults, NewOnBothSidesWhileTheirsFailsToDownload) {
  service_->put_file("company/neu.txt", "theirs");
  write("company/neu.txt", "mine");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/neu.txt"}, {"status", 500}});
  sync_ok();
  EXPECT_EQ(progress_->errors, 1u) << stderr_;
  EXPECT_EQ(service_->file("company/neu.txt"), "theirs");
  EXPECT_EQ(read("company/neu.txt"), "mine");

  sync_ok();
  EXPECT_EQ(read("company/neu.txt"), "theirs");
  EXPECT_EQ(read("company/" + conflict_name("neu", "txt")), "mine");
  sync_ok();
  EXPECT_EQ(service_->file("company/neu.txt"), "theirs");
  EXPECT_EQ(service_->file("company/" + conflict_name("neu", "txt")), "mine");
  expect_converged();
}

// ---------------------------------------------------------------------------------------------
// Both sides changed the same file since the last run. Whichever pass meets the conflict, and
// whenever the other side's change lands, the local content survives (as the file or as a
// conflict copy) and the service's content ends up in the folder.

class BothSidesEdited : public SyncScenario {
 protected:
  void SetUp() override {
    SyncScenario::SetUp();
    service_->put_file("company/doc.txt", "v1");
    service_->put_file("company/other.txt", "o");
    sync_ok();
  }
  // After the run under test and one more: the service's version in place, ours beside it.
  void expect_both_kept(const std::string& theirs, const std::string& mine) {
    EXPECT_EQ(read("company/doc.txt"), theirs) << stderr_;
    EXPECT_EQ(read("company/" + conflict_name("doc", "txt")), mine) << stderr_;
    expect_no_partial_downloads();
    sync_ok();
    sync_ok();
    EXPECT_EQ(service_->file("company/doc.txt"), theirs);
    EXPECT_EQ(service_->file("company/" + conflict_name("doc", "txt")), mine);
    expect_converged();
  }
};

TEST_F(BothSidesEdited, TheFeedBringsTheirsBeforeOursGoesUp) {
  service_->put_file("company/doc.txt", "theirs");
  write("company/doc.txt", "mine");
  sync_ok();
  expect_both_kept("theirs", "mine");
}

TEST_F(BothSidesEdited, OursGoesUpBeforeTheFeedShowsTheirs) {
  service_->put_file("company/doc.txt", "theirs", /*feed=*/false);
  write("company/doc.txt", "mine");
  sync_ok();
  expect_both_kept("theirs", "mine");
}

TEST_F(BothSidesEdited, TheirsLandsBetweenThePasses) {
  write("company/doc.txt", "mine");
  service_->put_file("company/other.txt", "o2");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/other.txt"}, {"hold", true}});
  auto r = sync_while(
      [this](const SyncStatusDto& s) { return s.current == "company/other.txt" && service_holds(); },
      [&] { service_->put_file("company/doc.txt", "theirs"); });
  ASSERT_TRUE(r) << r.error();
  expect_both_kept("theirs", "mine");
}

TEST_F(BothSidesEdited, OursChangesWhileTheirsIsDownloading) {
  service_->put_file("company/doc.txt", "theirs");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/doc.txt"}, {"hold", true}});
  auto r =
      sync_while([this](const SyncStatusDto& s) { return s.current == "company/doc.txt" && service_holds(); },
                 [&] { write("company/doc.txt", "mine"); });
  ASSERT_TRUE(r) << r.error();
  expect_both_kept("theirs", "mine");
}

TEST_F(BothSidesEdited, TheirsFailsToDownloadThenOursMeetsIt) {
  service_->put_file("company/doc.txt", "theirs");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/doc.txt"}, {"status", 500}});
  write("company/doc.txt", "mine");
  sync_ok();
  expect_both_kept("theirs", "mine");
}

TEST_F(BothSidesEdited, TheyDeletedWhatWeEdited) {
  service_->delete_file("company/doc.txt");
  write("company/doc.txt", "mine");
  sync_ok();
  EXPECT_EQ(read("company/doc.txt"), "mine");
  EXPECT_EQ(service_->file("company/doc.txt"), "mine") << "kept and sent up as a new file";
  sync_ok();
  expect_converged();
}

TEST_F(BothSidesEdited, TheyDeletedWhatWeEditedBeforeTheFeedShowsIt) {
  service_->delete_file("company/doc.txt", /*feed=*/false);
  write("company/doc.txt", "mine");
  sync_ok();
  EXPECT_EQ(read("company/doc.txt"), "mine") << "kept under its own name: there is nothing to conflict with";
  sync_ok();
  EXPECT_EQ(service_->file("company/doc.txt"), "mine") << "and sent up as a new file";
  sync_ok();
  expect_converged();

  // Had the old row stayed, the service's later copy of the first version would be taken for
  // "not modified" and never arrive.
  service_->put_file("company/doc.txt", "v1");
  sync_ok();
  EXPECT_EQ(read("company/doc.txt"), "v1");
  expect_converged();
}

TEST_F(BothSidesEdited, TheirsCannotBeFetchedWhenOursMeetsIt) {
  service_->put_file("company/doc.txt", "theirs", /*feed=*/false);
  write("company/doc.txt", "mine");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/doc.txt"}, {"cut_after", 2}});
  auto r = sync_once();
  EXPECT_FALSE(r) << "a failed download in the local pass ends the run";
  EXPECT_EQ(read("company/doc.txt"), "mine") << "ours stays where it was until theirs has arrived";
  EXPECT_FALSE(exists("company/" + conflict_name("doc", "txt")));
  expect_no_partial_downloads();
  sync_ok();
  expect_both_kept("theirs", "mine");
}

}  // namespace
}  // namespace orbitfolio::reliability
