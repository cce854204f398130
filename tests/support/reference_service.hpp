#pragma once

// The reference cloud service (tools/reference_service) as a child process on a free
// loopback port, with its control routes for seeding files, injecting faults and reading back
// the requests it received.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbitfolio::testing {

struct TestAccount {
  std::string email = "anna@example.com";
  std::string app_password = "geheim-123";
  uint64_t customer_id = 4711;
  int64_t user_id = 7;
  std::string display_name = "Anna Beispiel";
  std::string customer_name = "Beispiel GmbH";
};

class ReferenceService {
 public:
  explicit ReferenceService(std::vector<std::string> extra_args = {});
  ~ReferenceService();
  ReferenceService(const ReferenceService&) = delete;
  ReferenceService& operator=(const ReferenceService&) = delete;

  std::string base_url() const;
  int port() const { return port_; }

  void reset();
  // Adds the account and answers a token valid for it.
  std::string add_account(const TestAccount& account);

  void put_file(const std::string& logical, const std::string& content, bool feed = true);
  void delete_file(const std::string& logical, bool feed = true);
  void make_dir(const std::string& logical, bool feed = true);
  void delete_dir(const std::string& logical, bool feed = true);
  std::optional<std::string> file(const std::string& logical);
  nlohmann::json files();
  void feed_entry(const nlohmann::json& entry);
  void feed_raw(const std::string& body);
  int64_t revision();

  void add_fault(const nlohmann::json& fault);
  void clear_faults();
  // Requests waiting in a "hold" fault right now, and letting all of them go on.
  int held();
  void release();
  nlohmann::json requests();
  void clear_requests();

  // Sends one request to the service; answers status and body. Throws on transport failure.
  std::pair<long, std::string> call(const std::string& method, const std::string& path_and_query,
                                    const std::string& body = "");

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
  std::filesystem::path work_dir_;
};

// A fixture whose test suite shares one reference service: starting it costs a process, so
// each test resets it instead.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new ReferenceService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static inline ReferenceService* service_ = nullptr;
};

// Long enough for any run or wait here on a loaded machine, short against a real hang.
inline constexpr std::chrono::seconds kNoHangBound{60};

// Polls `condition` every few milliseconds until it holds (true) or `bound` passed (false): the
// way a test waits for an event it cannot be told about.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration bound = kNoHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

std::string url_encode(const std::string& text);
std::string sha1_hex(const std::string& content);

}  // namespace orbitfolio::testing
