#pragma once

// What every reliability test needs: a whole sync run of the real engine against the reference
// service, with a real folder, cache index and config.json below a temporary HOME, and the
// checks that tell a survived fault from a silent loss: no partial download left behind, an
// index that opens and never claims a version the disk does not hold, and a folder that holds
// exactly what the service holds once the fault is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_client/api_client.hpp"
#include "common/clock.hpp"
#include "db/cache_index.hpp"
#include "support/reference_service.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio::reliability {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReferenceService;
using testing::ServiceTest;
using testing::sha1_hex;
using testing::StderrCapture;
using testing::TempHome;
using testing::TestAccount;

inline constexpr int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC
// Long enough for any run here on a loaded machine, short against a real hang.
inline constexpr auto kNoHangBound = std::chrono::seconds(60);
// The stall timeout for tests with a silent service: long enough that a loaded machine's slow
// answer is not taken for silence (the first byte must come within it), short for the suite.
inline constexpr std::chrono::seconds kShortStall{3};

// Every entry below `root` (links not followed): "file:<content>", "dir", "link:<target>" or
// "other". Two equal snapshots mean nothing was created, changed or removed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "dir";
    } else if (fs::is_regular_file(status)) {
      out[rel] = "file:" + testing::read_file(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// Hidden download files anywhere below `root`; a finished or failed run leaves none.
inline std::vector<std::string> partial_downloads(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().native().starts_with(kPartialDownloadPrefix)) found.push_back(it->path().string());
  }
  return found;
}

// Rows of cache_index.db read with plain SQLite, so that a damaged file shows as damaged
// rather than through the code under test.
struct IndexRows {
  bool opened = false;
  std::string integrity;
  std::map<std::string, std::string> etags;
};

inline IndexRows read_index(const fs::path& db_file) {
  IndexRows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  rows.opened = true;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    rows.integrity = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, "SELECT relative_path, etag FROM entries", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* path = sqlite3_column_text(st, 0);
      const auto* etag = sqlite3_column_text(st, 1);
      rows.etags[path ? reinterpret_cast<const char*>(path) : ""] =
          etag ? reinterpret_cast<const char*>(etag) : "";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The child process of this one whose command line holds `argument`: the way to find one of
// several reference services to kill it without its owner knowing.
inline pid_t child_pid_with_argument(const std::string& argument) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces; the parent id is the second field after.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid())
      continue;
    std::ifstream cmdline(proc.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::string wanted = argument;
    wanted.push_back('\0');
    if (args.find(wanted) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Path → entity tag of every file the service holds for the test account.
inline std::map<std::string, std::string> service_etags(ReferenceService& service) {
  const json listing = service.files();
  std::map<std::string, std::string> out;
  for (auto it = listing.begin(); it != listing.end(); ++it)
    out[it.key()] = it.value().at("etag").get<std::string>();
  return out;
}

// Path → SHA-1 of the content for the regular files below company/ and user/ of `folder`.
inline std::map<std::string, std::string> folder_digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, entry] : snapshot(folder)) {
    if (entry.starts_with("file:") && (rel.starts_with("company/") || rel.starts_with("user/"))) {
      out[rel] = sha1_hex(entry.substr(5));
    }
  }
  return out;
}

class EngineFixture : public ServiceTest {
 protected:
  void SetUp() override {
    service_->reset();
    token_ = service_->add_account(TestAccount{});
    base_url_ = service_->base_url();
    folder_ = home_.path() / "Sync";
    fs::create_directories(folder_);
    AppConfig c;
    c.customer_id = TestAccount{}.customer_id;
    c.username = TestAccount{}.email;
    c.local_folder = folder_.string();
    c.sync_company = c.sync_user = true;
    live_ = std::make_shared<SharedConfig>(c);
    Clock::set_for_testing([this] { return now_; });
  }
  void TearDown() override {
    Clock::set_for_testing({});
    service_->clear_faults();
  }

  SyncEnvironment environment() {
    SyncEnvironment env;
    env.base_url = base_url_;
    env.http = http_;
    env.read_token = [token = token_](const AppConfig&) -> Result<std::string> { return token; };
    env.live_config = live_;
    env.settle = std::chrono::milliseconds(0);  // the stories write and sync at once
    return env;
  }

  // One run with the live configuration, as the background loop would start it; it must end
  // within the bound whatever the service does.
  Result<std::string> sync_once() {
    StderrCapture capture;
    const auto started = std::chrono::steady_clock::now();
    auto result = SyncEngine(live_->copy(), progress_, environment()).full_sync();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNoHangBound) << "the run hung";
    stderr_ = capture.text();
    return result;
  }
  std::string sync_ok() {
    auto r = sync_once();
    EXPECT_TRUE(r) << r.error() << "\n" << stderr_;
    return r ? *r : std::string();
  }

  // Runs a sync on another thread; `during` runs on this one once `ready` holds (or the run
  // ended), while the run is still going.
  Result<std::string> sync_while(const std::function<bool(const SyncStatusDto&)>& ready,
                                 const std::function<void()>& during) {
    StderrCapture capture;
    std::optional<Result<std::string>> result;
    std::atomic<bool> finished{false};
    std::thread run([&] {
      result = SyncEngine(live_->copy(), progress_, environment()).full_sync();
      finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kNoHangBound;
    while (!finished && !ready(progress_->snapshot()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(finished.load()) << "the run ended before the moment the test waited for";
    during();
    run.join();
    stderr_ = capture.text();
    return std::move(*result);
  }

  // Lines of the last run's diagnostics that start with `prefix`.
  size_t diagnostics_starting(const std::string& prefix) const {
    size_t n = 0;
    for (size_t at = 0; at < stderr_.size();) {
      const size_t end = std::min(stderr_.find('\n', at), stderr_.size());
      n += stderr_.compare(at, prefix.size(), prefix) == 0;
      at = end + 1;
    }
    return n;
  }

  fs::path local(const std::string& rel) const { return folder_ / rel; }
  void write(const std::string& rel, const std::string& content) { testing::write_file(local(rel), content); }
  std::string read(const std::string& rel) const { return testing::read_file(local(rel)); }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(local(rel))); }

  // The index opens, is sound, and every row's file holds the version the row names (except
  // for files the test itself edited since the last sync).
  void expect_index_consistent(const std::set<std::string>& edited = {}) {
    const auto rows = read_index(CacheIndex::default_path());
    ASSERT_TRUE(rows.opened) << "cache_index.db does not open";
    EXPECT_EQ(rows.integrity, "ok");
    for (const auto& [logical, etag] : rows.etags) {
      if (edited.count(logical)) continue;
      const auto path = local_path(folder_.string(), logical);
      ASSERT_TRUE(path) << logical;
      ASSERT_TRUE(fs::is_regular_file(*path)) << "a row without its file: " << logical;
      EXPECT_EQ(*file_sha1(*path), etag) << "the row names a version the disk does not hold: " << logical;
    }
  }

  void expect_no_partial_downloads() {
    EXPECT_EQ(partial_downloads(home_.path()), std::vector<std::string>{});
  }

  // Regular files of both areas, by logical path, with their content.
  std::map<std::string, std::string> local_files() const {
    std::map<std::string, std::string> out;
    for (const char* area : {"company", "user"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(local(area), ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink()) {
          out[fs::relative(it->path(), folder_).string()] = testing::read_file(it->path());
        }
      }
    }
    return out;
  }

  // The folder holds exactly the service's files with the service's content, and nothing is
  // half done.
  void expect_converged() {
    EXPECT_EQ(folder_digests(folder_), service_etags(*service_)) << "folder and service differ";
    expect_no_partial_downloads();
    expect_index_consistent();
  }

  // Large enough that a transfer spans many reads and writes, so that a cut lands inside it.
  std::string big(char fill, size_t n = 256 * 1024) const { return std::string(n, fill); }

  TempHome home_;
  fs::path folder_;
  std::string token_;
  std::string base_url_;
  HttpOptions http_;
  std::shared_ptr<SharedConfig> live_;
  std::shared_ptr<SyncProgress> progress_ = std::make_shared<SyncProgress>();
  int64_t now_ = kMarch5;
  std::string stderr_;
};

}  // namespace orbitfolio::reliability
