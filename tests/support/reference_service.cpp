/*
 * Runs a Python HTTP service as a child process and lets a test steer and inspect it. The
 * constructor starts the child and returns once its port is known. After that the public
 * operations go through call(), which sends one blocking libcurl request to a /_control path, and
 * expect_ok turns an answer outside 2xx into an exception. Answers that carry data are parsed as
 * JSON, except file contents, which come back as raw bytes. The destructor stops the child and
 * then deletes its working directory.
 */
#include "support/reference_service.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/sha1.hpp"
#include "support/temp_home.hpp"

#ifndef ORBITFOLIO_SOURCE_DIR
#error "ORBITFOLIO_SOURCE_DIR must name the source tree"
#endif

namespace orbitfolio::testing {

namespace {
// libcurl may deliver one response in several pieces, so each is appended. Returning any other
// number than the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}
}  // namespace

// Encodes byte by byte, so "ä" (C3 A4 in UTF-8) becomes "%C3%A4". The slash stays as it is, which
// keeps a logical path readable inside the query.
std::string url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, which std::isalnum does not accept and which would give a
    // negative index into kHex after the shift.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string sha1_hex(const std::string& content) {
  Sha1 d;
  d.update(content.data(), content.size());
  return d.hex_digest();
}

ReferenceService::ReferenceService(std::vector<std::string> extra_args) {
  char pattern[] = "/tmp/orbitfolio-service-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  work_dir_ = pattern;
  const auto port_file = work_dir_ / "port";
  const std::string script = std::string(ORBITFOLIO_SOURCE_DIR) + "/tools/reference_service/server.py";
  // The scheme has to match how the child will listen, since base_url() builds every control URL
  // from it.
  for (size_t i = 0; i < extra_args.size(); ++i) {
    if (extra_args[i] == "--tls-cert") scheme_ = "https";
  }
  // The port is not known in advance: the child reports the one it got through the port file,
  // which the loop below waits for.
  std::vector<std::string> args = {"python3",          "-S",     script, "--port", "0", "--port-file",
                                   port_file.string(), "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    // The pointers refer to the strings in args, which must stay alive and unchanged until execvp;
    // the null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(port_file)) {
      port_ = std::stoi(read_file(port_file));
      return;
    }
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so a child that died early, for instance with
    // 127 because python3 could not be started, ends the wait at once instead of after 60 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("reference service exited");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("reference service did not start");
}

ReferenceService::~ReferenceService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting for the exit reaps the child and ensures that it no longer uses the working
    // directory when that is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The overload with an error code reports a failed removal without throwing, as an exception
  // leaving a destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

std::string ReferenceService::base_url() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

// Throws only when the transfer itself fails; an HTTP error status is returned, so callers can
// judge it themselves, as file() does with 404.
std::pair<long, std::string> ReferenceService::call(const std::string& method,
                                                    const std::string& path_and_query,
                                                    const std::string& body) {
  // Control calls always go over plain loopback HTTP/HTTPS without verification: they are the
  // test's own channel, not the client under test.
  CURL* h = curl_easy_init();
  const std::string url = base_url() + path_and_query;
  std::string response;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // An empty PUT or POST still gets a body of length 0, which is how put_file stores an empty
  // file. The explicit size keeps NUL bytes in the content, and libcurl does not copy the data, so
  // body must outlive the perform call.
  if (!body.empty() || method == "PUT" || method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status is read before this and the exception thrown after it, so the handle is released on
  // both paths.
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("control call failed: " + url);
  return {status, response};
}

namespace {
void expect_ok(const std::pair<long, std::string>& r, const std::string& what) {
  if (r.first < 200 || r.first > 299) {
    throw std::runtime_error(what + " answered " + std::to_string(r.first) + ": " + r.second);
  }
}
// Begins with "&" because it is appended to a URL that already has its path parameter.
std::string feed_flag(bool feed) {
  return feed ? "" : "&feed=0";
}
}  // namespace

void ReferenceService::reset() {
  expect_ok(call("POST", "/_control/reset"), "reset");
}

std::string ReferenceService::add_account(const TestAccount& a) {
  const nlohmann::json body = {
      {"email", a.email},     {"app_password", a.app_password}, {"customer_id", a.customer_id},
      {"user_id", a.user_id}, {"display_name", a.display_name}, {"customer_name", a.customer_name}};
  auto r = call("POST", "/_control/account", body.dump());
  expect_ok(r, "account");
  return nlohmann::json::parse(r.second).at("token").get<std::string>();
}

void ReferenceService::put_file(const std::string& logical, const std::string& content, bool feed) {
  expect_ok(call("PUT", "/_control/file?path=" + url_encode(logical) + feed_flag(feed), content),
            "put " + logical);
}
void ReferenceService::delete_file(const std::string& logical, bool feed) {
  expect_ok(call("DELETE", "/_control/file?path=" + url_encode(logical) + feed_flag(feed)),
            "delete " + logical);
}
void ReferenceService::make_dir(const std::string& logical, bool feed) {
  expect_ok(call("POST", "/_control/dir?path=" + url_encode(logical) + feed_flag(feed)), "mkdir " + logical);
}
void ReferenceService::delete_dir(const std::string& logical, bool feed) {
  expect_ok(call("DELETE", "/_control/dir?path=" + url_encode(logical) + feed_flag(feed)),
            "rmdir " + logical);
}
// The 404 check must come before expect_ok, which would throw on it. A missing file thus gives
// nullopt, while an empty one gives an empty string.
std::optional<std::string> ReferenceService::file(const std::string& logical) {
  auto r = call("GET", "/_control/file?path=" + url_encode(logical));
  if (r.first == 404) return std::nullopt;
  expect_ok(r, "get " + logical);
  return r.second;
}
nlohmann::json ReferenceService::files() {
  auto r = call("GET", "/_control/files");
  expect_ok(r, "files");
  return nlohmann::json::parse(r.second);
}
void ReferenceService::feed_entry(const nlohmann::json& entry) {
  expect_ok(call("POST", "/_control/feed", entry.dump()), "feed");
}
// Sends the text untouched, whereas feed_entry serialises a JSON value; a test can therefore
// supply a whole feed body, escapes included, exactly as written.
void ReferenceService::feed_raw(const std::string& body) {
  expect_ok(call("POST", "/_control/feed_raw", body), "feed_raw");
}
int64_t ReferenceService::revision() {
  auto r = call("GET", "/_control/revision");
  expect_ok(r, "revision");
  return nlohmann::json::parse(r.second).at("current_revision").get<int64_t>();
}
void ReferenceService::add_fault(const nlohmann::json& fault) {
  expect_ok(call("POST", "/_control/fault", fault.dump()), "fault");
}
void ReferenceService::clear_faults() {
  expect_ok(call("DELETE", "/_control/fault"), "clear faults");
}
int ReferenceService::held() {
  auto r = call("GET", "/_control/activity");
  expect_ok(r, "activity");
  return nlohmann::json::parse(r.second).at("held").get<int>();
}
void ReferenceService::release() {
  expect_ok(call("POST", "/_control/release"), "release");
}
nlohmann::json ReferenceService::requests() {
  auto r = call("GET", "/_control/requests");
  expect_ok(r, "requests");
  return nlohmann::json::parse(r.second);
}
void ReferenceService::clear_requests() {
  expect_ok(call("DELETE", "/_control/requests"), "clear requests");
}

}  // namespace orbitfolio::testing
