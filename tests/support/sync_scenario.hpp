#pragma once

// A whole sync run of the real engine against the reference service, with a real folder, a
// real cache index and a real config.json below a temporary HOME: the fixture of the scenario
// tests (what a run does) and of the reliability tests that check no version is lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "db/cache_index.hpp"
#include "support/reference_service.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio::testing {

namespace fs = std::filesystem;

constexpr int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC

class SyncScenario : public ServiceTest {
 protected:
  void SetUp() override {
    service_->reset();
    token_ = service_->add_account(TestAccount{});
    folder_ = home_.path() / "Sync";
    fs::create_directories(folder_);
    AppConfig c;
    c.customer_id = 4711;
    c.username = TestAccount{}.email;
    c.local_folder = folder_.string();
    c.sync_company = c.sync_user = true;
    live_ = std::make_shared<SharedConfig>(c);
    ASSERT_TRUE(live_->save());  // as login leaves it
    Clock::set_for_testing([this] { return now_; });
  }
  void TearDown() override { Clock::set_for_testing({}); }

  SyncEnvironment environment() {
    SyncEnvironment env;
    env.base_url = service_->base_url();
    env.read_token = [this](const AppConfig&) -> Result<std::string> {
      if (token_.empty()) return Error{"No matching entry found in secure storage"};
      return token_;
    };
    env.live_config = live_;
    env.settle = std::chrono::milliseconds(0);  // the stories write and sync at once
    return env;
  }

  // One run with the live configuration, as the background loop would start it.
  Result<std::string> sync_once() {
    StderrCapture capture;
    SyncEngine engine(live_->copy(), progress_, environment());
    auto result = engine.full_sync();
    stderr_ = capture.text();
    return result;
  }
  void sync_ok(const std::string& want_summary = "") {
    auto r = sync_once();
    ASSERT_TRUE(r) << r.error() << "\n" << stderr_;
    if (!want_summary.empty()) {
      EXPECT_EQ(*r, want_summary) << stderr_;
    }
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
  // Starts a run on another thread and cancels it once `ready` holds.
  Result<std::string> sync_and_cancel_when(const std::function<bool(const SyncStatusDto&)>& ready) {
    StderrCapture capture;
    std::optional<Result<std::string>> result;
    std::thread run([&] { result = SyncEngine(live_->copy(), progress_, environment()).full_sync(); });
    while (!ready(progress_->snapshot())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    progress_->cancel_requested = true;
    run.join();
    stderr_ = capture.text();
    return std::move(*result);
  }

  TempHome home_;
  fs::path folder_;
  std::string token_;
  std::shared_ptr<SharedConfig> live_;
  std::shared_ptr<SyncProgress> progress_ = std::make_shared<SyncProgress>();
  int64_t now_ = kMarch5;
  std::string stderr_;
};

}  // namespace orbitfolio::testing
