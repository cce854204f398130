#pragma once

// A whole sync run of the real engine against the reference service, with a real folder, a
// real cache index and a real config.json below a temporary HOME: the one fixture of the
// scenario tests (what a run does) and of the reliability tests (faults survived, no version
// lost). Besides the runs it holds the checks that tell a survived fault from a silent loss: no
// partial download left behind, an index that opens and never claims a version the disk does
// not hold, and a folder that holds exactly what the service holds once the fault is gone.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

namespace orbitfolio::testing {

namespace fs = std::filesystem;

inline constexpr int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC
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
      out[rel] = "file:" + read_file(it->path());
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
    if (it->path().filename().native().starts_with(kPartialDownloadPrefix))
      found.push_back(it->path().string());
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

// Path → entity tag of every file the service holds for the test account.
inline std::map<std::string, std::string> service_etags(ReferenceService& service) {
  const nlohmann::json listing = service.files();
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

class SyncScenario : public ServiceTest {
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
    ASSERT_TRUE(live_->save());  // as login leaves it
    Clock::set_for_testing([this] { return now_; });
  }
  void TearDown() override {
    Clock::set_for_testing({});
    service_->clear_faults();  // also lets go of requests a test left held
  }

  SyncEnvironment environment() {
    SyncEnvironment env;
    env.base_url = base_url_;
    env.http = http_;
    env.read_token = [this](const AppConfig&) -> Result<std::string> {
      if (token_.empty()) return Error{"No matching entry found in secure storage"};
      return token_;
    };
    env.live_config = live_;
    env.settle = std::chrono::milliseconds(0);  // the stories write and sync at once
    return env;
  }

  // This kernel's stamps are fine-grained: a short resolution lets a test wait past it.
  SyncEnvironment fine_environment() {
    SyncEnvironment env = environment();
    env.stamps.resolution = std::chrono::milliseconds(2);
    return env;
  }
  // One run in the given surroundings.
  Result<std::string> sync_with(SyncEnvironment env) {
    StderrCapture capture;
    auto result = SyncEngine(live_->copy(), progress_, std::move(env)).full_sync();
    stderr_ = capture.text();
    return result;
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
  // A run that must succeed (with this summary, when one is given); answers its summary.
  std::string sync_ok(const std::string& want_summary = "") {
    auto r = sync_once();
    EXPECT_TRUE(r) << r.error() << "\n" << stderr_;
    if (!r) return {};
    if (!want_summary.empty()) {
      EXPECT_EQ(*r, want_summary) << stderr_;
    }
    return *r;
  }

  // Runs a sync on another thread; once `ready` holds, `during` runs on this one while the run
  // is still going. Requests the service holds are then let go, and the run must end. A run
  // that ends before `ready` holds, a `ready` that never holds and a run that does not end
  // each fail the test within the bound instead of hanging it.
  Result<std::string> sync_while(const std::function<bool(const SyncStatusDto&)>& ready,
                                 const std::function<void()>& during) {
    return run_beside(ready, during, /*release_before_end=*/true);
  }

  // Starts a run on another thread and cancels it once `ready` holds. Held requests stay held
  // (until the test lets them go with service_->release(), or ends): a cancel must cut a
  // transfer that is still waiting, not one that happens to finish.
  Result<std::string> sync_and_cancel_when(const std::function<bool(const SyncStatusDto&)>& ready) {
    return run_beside(
        ready, [this] { progress_->cancel_requested = true; }, /*release_before_end=*/false);
  }

  // True once the service holds at least `n` requests in a "hold" fault: the moment a run is
  // known to wait for an answer, whatever the machine's speed.
  bool service_holds(int n = 1) { return service_->held() >= n; }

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
  std::optional<IndexEntry> row(const std::string& logical) {
    auto index = CacheIndex::open();
    EXPECT_TRUE(index);
    auto got = index->get(logical);
    EXPECT_TRUE(got);
    return *got;
  }
  std::vector<std::string> files_in(const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local(rel))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  nlohmann::json requests_with(const std::string& method) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : service_->requests()) {
      if (r["method"] == method && r["path"] == "/api/cloud/file") out.push_back(r);
    }
    return out;
  }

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

 private:
  Result<std::string> run_beside(const std::function<bool(const SyncStatusDto&)>& ready,
                                 const std::function<void()>& during, bool release_before_end) {
    StderrCapture capture;
    std::optional<Result<std::string>> result;
    std::atomic<bool> finished{false};
    std::thread run([&] {
      result = SyncEngine(live_->copy(), progress_, environment()).full_sync();
      finished = true;
    });
    const bool reached = wait_until([&] { return finished || ready(progress_->snapshot()); });
    EXPECT_TRUE(reached) << "the moment the test waits for never came";
    EXPECT_FALSE(finished.load()) << "the run ended before the moment the test waited for";
    if (reached && !finished) during();
    if (release_before_end) service_->release();
    if (!wait_until([&] { return finished.load(); })) {
      ADD_FAILURE() << "the run did not end";
      // Let go of whatever keeps it, so that the join below returns and the suite goes on.
      progress_->cancel_requested = true;
      service_->clear_faults();
    }
    run.join();
    stderr_ = capture.text();
    return std::move(*result);
  }
};

}  // namespace orbitfolio::testing
