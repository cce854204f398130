/*
 * Runs the HTTP client against a reference service and checks the result or error text and, where
 * it matters, the requests the service recorded and the files left on disk. The fixture resets the
 * service and registers an account before each test; a test then adds faults that alter the
 * answers to matching requests and makes its client call. Clients take a copy or view of the
 * fixture's options when they are built, so options have to be set before client() is called. The
 * TLS tests start services of their own, and the last test covers plain text helpers.
 */
#include "api_client/api_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "api_client/downloads_ahead.hpp"
#include "api_client/http_text.hpp"
#include "support/reference_service.hpp"
#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::ReferenceService;
using testing::ServiceTest;
using testing::sha1_hex;
using testing::TempHome;
using testing::TestAccount;
using testing::write_file;

// The mask drops the file type bits, so 0100600 becomes 0600. If stat fails, the zeroed struct
// gives mode 0 and the failure is already recorded.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The first download temporary file to appear in `dir`, waited for a minute at most.
std::optional<std::filesystem::path> wait_for_partial_download(const std::filesystem::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // The directory has to exist already, since this iterator throws on a missing one. Callers
    // pass the directory of the download target, where the temporary file is expected.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(kPartialDownloadPrefix)) return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// A test CA (ca.pem) and a certificate for 127.0.0.1 signed by it (srv.pem, srv.key) in `d`.
void make_test_certificates(const std::filesystem::path& d) {
  // The steps are joined by "&&", so the first one that fails decides the exit status. The IP
  // entry in subjectAltName is needed because the common name "localhost" does not match a
  // connection to 127.0.0.1.
  const std::string cmd =
      "cd '" + d.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "
      "/CN=localhost "
      ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext && openssl x509 -req -in "
      "srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext >/dev/null 2>&1";
  // ASSERT macros return from the enclosing function without a value, so this helper has to be
  // void.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Gives each test a freshly reset service with one registered account, its token, default options
// and an empty directory of its own.
class ApiClientTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The reset comes first so that the account and its token belong to the fresh state.
    service_->reset();
    token_ = service_->add_account(account_);
  }

  // Builds a new client on each call from options_ as they are at that moment. 4711 is the
  // customer id that the login test reads back and that shows up in the expected request URLs.
  ApiClient client(std::string token) {
    return ApiClient(service_->base_url(), std::move(token), 4711, options_);
  }
  ApiClient client() { return client(token_); }
  // The one request the service saw since the last clear.
  json only_request() {
    // A wrong count is reported together with the whole list, and the test goes on. An empty list
    // is answered with an empty object because back() needs at least one element.
    const json all = service_->requests();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    return all.empty() ? json::object() : all.back();
  }

  TestAccount account_;
  std::string token_;
  HttpOptions options_;
  TempHome dir_;
};

TEST_F(ApiClientTest, LoginReturnsIdentityAndSendsOnlyTheBody) {
  auto r = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->token.empty());
  EXPECT_EQ(r->customer_id, 4711u);
  EXPECT_EQ(r->user_id, 7);
  EXPECT_EQ(r->display_name, "Anna Beispiel");
  EXPECT_EQ(r->customer_name, "Beispiel GmbH");

  const json req = only_request();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/cloud/auth/login");
  EXPECT_EQ(req["query"], "");  // credentials never travel in the URL
  // Only the length is compared: this text is 56 bytes, so an additional field or stray whitespace
  // in the login body would show.
  const std::string body = R"({"app_password":"geheim-123","email":"anna@example.com"})";
  EXPECT_EQ(req["body_size"], body.size());
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(req["headers"]["Accept"], "*/*");
  EXPECT_FALSE(req["headers"].contains("User-Agent"));
  EXPECT_FALSE(req["headers"].contains("Authorization"));
}

// A refusal carries status and body in its message, while a 200 whose JSON does not fit gives a
// decode error. An optional field may be absent, but null is not accepted in its place, and
// unknown keys are ignored.
TEST_F(ApiClientTest, LoginAnswersTurnIntoResultsOrMessages) {
  const struct {
    const char* name;
    json fault;
    std::optional<std::string> error;  // nullopt: success
  } cases[] = {
      {"401 with html",
       {{"status", 401}, {"body", "<html>Falsch</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
       "Login fehlgeschlagen (401 Unauthorized): <html>Falsch</html>"},
      {"unknown status",
       {{"status", 599}, {"body", "x"}},
       "Login fehlgeschlagen (599 <unknown status code>): x"},
      {"missing token", {{"status", 200}, {"body", R"({"customer_id":1})"}}, "error decoding response body"},
      {"null display name",
       {{"status", 200}, {"body", R"({"token":"t","customer_id":1,"display_name":null})"}},
       "error decoding response body"},
      {"extra keys, optional absent",
       {{"status", 200}, {"body", R"({"token":"t","customer_id":1,"motd":"hi"})"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults of the previous round are dropped first, so each answer comes from its own row.
    service_->clear_faults();
    json fault = c.fault;
    fault["path_prefix"] = "/api/cloud/auth/login";
    service_->add_fault(fault);
    auto r = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // Fields missing from the answer end up as 0 and the empty string.
      EXPECT_EQ(r->user_id, 0);
      EXPECT_EQ(r->customer_name, "");
    }
  }
}

// The error body is turned into UTF-8 before it enters the message. In ISO-8859-1 the byte fc is
// "ü" and becomes c3 bc. The row starting with fffe carries a UTF-16 little-endian mark, so 4700
// fc00 reads as "Gü" despite the charset label, and a UTF-8 mark is removed from the text.
TEST_F(ApiClientTest, LoginErrorBodyIsDecodedByBomOrCharset) {
  const struct {
    const char* content_type;
    const char* raw_hex;
    const char* want;
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", "4772fc6e", "Gr\xc3\xbcn"},
      {"text/plain", "4772c3bc6e", "Gr\xc3\xbcn"},
      {"text/plain", "47ff6e", "G\xef\xbf\xbdn"},                       // bad byte → U+FFFD
      {"text/plain; charset=klingon", "4772c3bc6e", "Gr\xc3\xbcn"},     // unknown label → UTF-8
      {"text/plain; charset=ISO-8859-1", "fffe4700fc00", "G\xc3\xbc"},  // BOM wins over charset
      {"text/plain", "efbbbf4f4b", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_hex);
    service_->clear_faults();
    service_->add_fault({{"path_prefix", "/api/cloud/auth/login"},
                         {"status", 401},
                         {"headers", {{"Content-Type", c.content_type}}},
                         {"body", {{"raw_hex", c.raw_hex}}}});
    auto r = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Login fehlgeschlagen (401 Unauthorized): ") + c.want);
  }
}

TEST_F(ApiClientTest, TransportFailuresNameTheUrl) {
  // Nothing is expected to listen on port 1, so the connection is refused before any HTTP is
  // spoken.
  auto refused = ApiClient::login("http://127.0.0.1:1", "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (http://127.0.0.1:1/api/cloud/auth/login)");

  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"redirect_loop", true}});
  auto looped = client().changes(0);
  ASSERT_FALSE(looped);
  // The message names the URL first asked for, query included, however many redirects followed.
  EXPECT_EQ(looped.error(), "error following redirect for url (" + service_->base_url() +
                                "/api/cloud/changes?customer_id=4711&since=0)");
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
  const std::string target = service_->base_url() + "/api/cloud/changes?customer_id=4711&since=0";
  // Ten redirects use up the fault, so the eleventh request gets the real feed. This is the upper
  // edge of what the client accepts; the endless loop in the test before lies beyond it.
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"redirect_to", target}, {"count", 10}});
  auto feed = client().changes(0);
  EXPECT_TRUE(feed) << feed.error();
}

// Every 3xx with a Location is a redirect, whether HTTP names the code as one or not: libcurl
// on its own also follows 300, 304, 305, 306 and unnamed codes like 399.
constexpr int kEveryRedirectStatus[] = {300, 301, 302, 303, 304, 305, 306, 307, 308, 399};

// Another port is another origin: a second service there must see nothing of a request that
// was redirected towards it, though it knows the account and would answer.
TEST_F(ApiClientTest, LoginIsNeverRedirectedToAnotherOrigin) {
  ReferenceService other;
  other.add_account(account_);
  const std::string path = "/api/cloud/auth/login";
  for (const int status : kEveryRedirectStatus) {
    SCOPED_TRACE(status);
    service_->clear_faults();
    service_->add_fault(
        {{"path_prefix", path}, {"redirect_to", other.base_url() + path}, {"redirect_status", status}});
    auto r = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
    ASSERT_FALSE(r);
    // The message names the login URL that was asked, not the place the redirect pointed to.
    EXPECT_EQ(r.error(), "error following redirect for url (" + service_->base_url() + path + ")");
    EXPECT_TRUE(other.requests().empty()) << other.requests().dump();

    // The control: within the origin the same code is followed, and the login posts its
    // body again (the service refuses a login without one).
    service_->clear_faults();
    // The refused attempt above is also on record; clearing it makes the count below cover the
    // control alone.
    service_->clear_requests();
    // The redirect points back at its own path. It is used up by the first request, so the second
    // one reaches the real login: two requests in all.
    service_->add_fault({{"path_prefix", path}, {"redirect_to", path}, {"redirect_status", status}});
    auto same = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
    EXPECT_TRUE(same) << same.error();
    const json seen = service_->requests();
    ASSERT_EQ(seen.size(), 2u) << seen.dump();
    // Checked for each status, including 301 to 303, where HTTP clients commonly change a POST
    // into a GET and lose the body.
    EXPECT_EQ(seen[1]["method"], "POST");
  }
}

// The same rule for requests that carry the token. Both services hold the file with different
// contents, so a wrongly followed redirect would show in the local file, in the other service's
// file or in its list of requests.
TEST_F(ApiClientTest, DataRequestsAreNeverRedirectedToAnotherOrigin) {
  ReferenceService other;
  const std::string other_token = other.add_account(account_);
  other.put_file("company/a.txt", "fremd");
  service_->put_file("company/a.txt", "echt");
  const auto local = dir_.path() / "a.txt";
  const std::string file_query = "/api/cloud/file?customer_id=4711&path=company/a.txt";
  const struct {
    const char* name;
    const char* method;
    std::string path_and_query;
    bool follows_within_origin;  // an upload's body streams once and cannot go out again
    // The local file after the redirect within the origin: only the download replaces it.
    const char* local_after_control;
    std::function<std::string(ApiClient&)> run;  // the error message, or "" on success
  } cases[] = {
      {"changes", "GET", "/api/cloud/changes?customer_id=4711&since=0", true, "lokal",
       [](ApiClient& c) {
         auto r = c.changes(0);
         return r ? std::string() : r.error();
       }},
      {"download", "GET", file_query, true, "echt",
       [&](ApiClient& c) {
         auto r = c.download("company/a.txt", local, std::nullopt);
         return r ? std::string() : r.error();
       }},
      {"upload", "PUT", file_query, false, "lokal",
       [&](ApiClient& c) {
         auto r = c.upload("company/a.txt", local, std::nullopt);
         return r ? std::string() : r.error();
       }},
  };
  // The full message is this prefix, the path with its query, and a closing parenthesis.
  const std::string refused_prefix = "error following redirect for url (" + service_->base_url();
  for (const auto& c : cases) {
    for (const int status : kEveryRedirectStatus) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(status));
      // Written anew each round, because the download control of the round before leaves "echt" in
      // it.
      write_file(local, "lokal");
      // The fault matches on the path alone, so "/api/cloud/file?customer_id=..." is cut to
      // "/api/cloud/file".
      const std::string path = c.path_and_query.substr(0, c.path_and_query.find('?'));
      service_->clear_faults();
      service_->add_fault({{"method", c.method},
                           {"path_prefix", path},
                           {"redirect_to", other.base_url() + c.path_and_query},
                           {"redirect_status", status}});
      ApiClient api = client();
      EXPECT_EQ(c.run(api), refused_prefix + c.path_and_query + ")");
      EXPECT_TRUE(other.requests().empty()) << other.requests().dump();
      // A refused redirect must leave the local file alone, for the download as well.
      EXPECT_EQ(read_file(local), "lokal");

      // The control: the same code within the origin.
      service_->clear_faults();
      service_->add_fault({{"method", c.method},
                           {"path_prefix", path},
                           {"redirect_to", c.path_and_query},
                           {"redirect_status", status}});
      ApiClient again = client();
      // The upload fails even within the origin, with the same message as for a foreign target.
      EXPECT_EQ(c.run(again), c.follows_within_origin ? "" : refused_prefix + c.path_and_query + ")");
      EXPECT_EQ(read_file(local), c.local_after_control);
    }
  }
  // No upload in any round has overwritten the other service's copy.
  EXPECT_EQ(other.file("company/a.txt"), "fremd");
}

TEST_F(ApiClientTest, AnOptionLibcurlRefusesStopsTheRequestBeforeItIsSent) {
  // libcurl refuses any text option longer than 8 MB (CURL_MAX_INPUT_LENGTH).
  options_.extra_ca_file = std::string(9 * 1024 * 1024, 'x');
  service_->put_file("company/a.txt", "A");
  // Starts the record afresh, so that the empty list at the end proves that neither call sent
  // anything.
  service_->clear_requests();
  const std::string want_prefix = "error building request for url (" + service_->base_url();
  auto login = ApiClient::login(service_->base_url(), account_.email, account_.app_password, options_);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().rfind(want_prefix, 0), 0u) << login.error();
  // The message has to name the refused option; otherwise the failure could not be told from a
  // network error.
  EXPECT_NE(login.error().find("CURLOPT_CAINFO"), std::string::npos) << login.error();
  auto fetched = client().download("company/a.txt", dir_.path() / "a.txt", std::nullopt);
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().find("CURLOPT_CAINFO"), std::string::npos) << fetched.error();
  EXPECT_TRUE(service_->requests().empty()) << service_->requests().dump();
}

// The caps are inclusive: 1048576 bytes of a login answer and 65536 of an upload answer still
// pass, one byte more fails. A refused login is capped as well, because its body goes into the
// message. The upload error replaces an otherwise successful 201.
TEST_F(ApiClientTest, EndlessLoginAndUploadAnswersAreBodyErrors) {
  const auto local = dir_.path() / "b.txt";
  write_file(local, "neu");
  const std::string login_url = service_->base_url() + "/api/cloud/auth/login";
  const std::string upload_url = service_->base_url() + "/api/cloud/file?customer_id=4711&path=company/b.txt";
  const struct {
    const char* name;
    json fault;
    std::string error;  // empty: the answer is accepted
  } cases[] = {
      {"login answer past the cap",
       {{"path_prefix", "/api/cloud/auth/login"},
        {"status", 200},
        {"body", std::string(kMaxLoginAnswerBytes + 1, ' ')}},
       "error reading response body for url (" + login_url + "): more than 1048576 bytes"},
      {"login refusal past the cap",
       {{"path_prefix", "/api/cloud/auth/login"},
        {"status", 401},
        {"body", std::string(kMaxLoginAnswerBytes + 1, 'x')}},
       "error reading response body for url (" + login_url + "): more than 1048576 bytes"},
      {"login refusal at the cap",
       {{"path_prefix", "/api/cloud/auth/login"},
        {"status", 401},
        {"body", std::string(kMaxLoginAnswerBytes, 'x')}},
       "Login fehlgeschlagen (401 Unauthorized): " + std::string(kMaxLoginAnswerBytes, 'x')},
      {"upload answer past the cap",
       {{"method", "PUT"}, {"status", 201}, {"body", std::string(kMaxUploadAnswerBytes + 1, 'u')}},
       "error reading response body for url (" + upload_url + "): more than 65536 bytes"},
      {"upload answer at the cap",
       {{"method", "PUT"}, {"status", 201}, {"body", std::string(kMaxUploadAnswerBytes, 'u')}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    service_->add_fault(c.fault);
    std::string error;
    // Only the upload rows name a method, so its presence decides which call is made.
    if (c.fault.contains("method")) {
      auto r = client().upload("company/b.txt", local, std::nullopt);
      if (!r) error = r.error();
    } else {
      auto r = ApiClient::login(service_->base_url(), account_.email, account_.app_password);
      if (!r) error = r.error();
    }
    EXPECT_EQ(error, c.error);
  }
}

// A service trickling a body keeps a transfer alive past any stall timeout; only the cancel
// check ends it. Until it is complete the body is no more open than the file it replaces.
TEST_F(ApiClientTest, CancelStopsADownloadUnderWayThatStaysPrivateMeanwhile) {
  // With umask 022 a plainly created file would be 0644, so finding 0600 shows that the temporary
  // file was closed on purpose. The umask belongs to the whole process and is put back at the end.
  const mode_t old_umask = ::umask(022);
  service_->put_file("company/a.txt", std::string(600, 't'));
  const auto local = dir_.path() / "a.txt";
  write_file(local, "alt");
  // The target is private, which is what the temporary file is measured against.
  ASSERT_EQ(::chmod(local.c_str(), 0600), 0);
  // 600 bytes at 100 ms a step take about a minute, long enough for the temporary file to be found
  // while the download is still running.
  service_->add_fault({{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"trickle_ms", 100}});
  // Atomic because this thread sets it while the download thread reads it through should_cancel.
  std::atomic<bool> cancel{false};
  options_.should_cancel = [&cancel] { return cancel.load(); };
  auto download =
      std::async(std::launch::async, [&] { return client().download("company/a.txt", local, std::nullopt); });

  const auto partial = wait_for_partial_download(dir_.path());
  // A missing file is recorded without leaving the test: the download must still be cancelled
  // below, since destroying its future waits for it to finish.
  if (partial) {
    EXPECT_EQ(mode_of(*partial), 0600u);
  } else {
    ADD_FAILURE() << "no temporary file appeared";
  }
  cancel = true;
  auto r = download.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request cancelled for url (" + service_->base_url() +
                           "/api/cloud/file?customer_id=4711&path=company/a.txt)");
  EXPECT_EQ(read_file(local), "alt");
  // One entry means that only the old target is left and the temporary file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  service_->clear_faults();
  ::umask(old_umask);
}

// An existing target keeps its mode whatever the umask says: 0664 stays 0664 under 077. A new file
// gets 0666 less the umask, so 0644 under 022 and 0600 under 077.
TEST_F(ApiClientTest, DownloadKeepsTheTargetsModeAndGivesANewFileTheUmasksOne) {
  const mode_t old_umask = ::umask(022);
  service_->put_file("company/a.txt", "A");
  const struct {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;
    mode_t want;
  } cases[] = {
      {"private file stays private", 022, 0600, 0600},
      {"shared file stays shared", 077, 0664, 0664},
      {"new file, umask 022", 022, std::nullopt, 0644},
      {"new file, umask 077", 077, std::nullopt, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name serves as the file name, so each round has a target of its own and the rows
    // without an existing mode really start without a file.
    const auto local = dir_.path() / c.name;
    if (c.existing) {
      write_file(local, "alt");
      // Set explicitly, because the mode write_file leaves behind depends on the umask.
      ASSERT_EQ(::chmod(local.c_str(), *c.existing), 0);
    }
    ::umask(c.umask);
    auto r = client().download("company/a.txt", local, std::nullopt);
    ::umask(022);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode_of(local), c.want);
  }
  ::umask(old_umask);
}

// The service accepts the request and then stays silent. No answer has begun, so the failure
// counts as a sending error and not as one of reading the body.
TEST_F(ApiClientTest, SilentServiceFailsAfterTheStallTimeout) {
  options_.stall_timeout = std::chrono::seconds(1);
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"stall", true}});
  auto feed = client().changes(0);
  ASSERT_FALSE(feed);
  EXPECT_NE(feed.error().find("error sending request for url"), std::string::npos) << feed.error();
  service_->clear_faults();
}

// A feed that keeps coming a byte at a time never stalls; only the overall deadline ends it.
TEST_F(ApiClientTest, AFeedThatNeverEndsFailsAtItsDeadline) {
  // Shortened so that the test ends quickly; the same figure appears in the message as "1 s".
  options_.feed_deadline = std::chrono::seconds(1);
  service_->put_file("company/a.txt", "A");  // a feed body of some hundred bytes: minutes
  // At 500 ms a step only a couple of bytes arrive before the deadline of one second, and each of
  // them counts as progress for the stall timeout.
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"trickle_ms", 500}});
  auto feed = client().changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "error reading response body for url (" + service_->base_url() +
                              "/api/cloud/changes?customer_id=4711&since=0): not complete after 1 s");
  service_->clear_faults();
}

TEST_F(ApiClientTest, ChangesSendsBearerAndReadsTheFeed) {
  service_->put_file("company/a.txt", "A");
  service_->put_file("user/7/b.txt", "BB");
  // A negative revision is passed on as it is and brings the whole feed.
  auto feed = client().changes(-5);
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->changes.size(), 2u);
  EXPECT_EQ(feed->changes[0].scope, "company");
  // The logical path "company/a.txt" is split into a scope and a path below it; for "user/7/b.txt"
  // the number becomes user_id.
  EXPECT_EQ(feed->changes[0].relative_path, "a.txt");
  EXPECT_EQ(feed->changes[1].user_id, 7);
  EXPECT_EQ(feed->changes[1].size, 2);
  EXPECT_EQ(feed->current_revision, service_->revision());

  const json req = service_->requests().back();
  EXPECT_EQ(req["query"], "customer_id=4711&since=-5");
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer " + token_);
}

// An empty token is not treated as a missing login: the header goes out as "Bearer " with nothing
// behind it, and the service's 401 becomes the error.
TEST_F(ApiClientTest, EmptyTokenStillSendsBearerAndGetsRefused) {
  auto feed = client("").changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "changes failed: 401 Unauthorized");
  EXPECT_EQ(service_->requests().back()["headers"]["Authorization"], "Bearer ");
}

// The line break would end the Authorization header and start another one. The client fails before
// anything is sent, which the empty request list confirms.
TEST_F(ApiClientTest, TokenThatWouldForgeHeadersIsNeverSent) {
  auto feed = client("t\r\nX-Evil: 1").changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().rfind("error sending request for url", 0), 0u);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ApiClientTest, MalformedFeedIsADecodeError) {
  // The single entry has a scope, a path and is_dir but no size or other details. The whole feed
  // is refused instead of the entry being skipped, so no incomplete change reaches the caller.
  service_->feed_raw(
      R"({"changes":[{"scope":"company","relative_path":"a","is_dir":false}],"current_revision":1})");
  auto feed = client().changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "error decoding response body");
}

// The logical path and the local one are independent: the names differ here, and the local folders
// do not exist yet, so the download has to create them.
TEST_F(ApiClientTest, DownloadWritesFileAndReturnsTag) {
  const std::string logical = "company/Ordner A/Bericht \xc3\xbc+1.txt";
  service_->put_file(logical, "Inhalt");
  const auto local = dir_.path() / "sync" / "company" / "Ordner A" / "Bericht.txt";
  auto r = client().download(logical, local, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  // Two layers: the outer one holds success or an error message, the inner one the tag, which is
  // empty when the file was not modified. The tag comes without the quotes of the header.
  EXPECT_EQ(**r, sha1_hex("Inhalt"));
  EXPECT_EQ(read_file(local), "Inhalt");
  const json req = service_->requests().back();
  // Spaces, the two UTF-8 bytes of "ü" and the plus sign are percent-encoded, while the slashes
  // between folders stay.
  EXPECT_EQ(req["query"], "customer_id=4711&path=company/Ordner%20A/Bericht%20%C3%BC%2B1.txt");
  EXPECT_FALSE(req["headers"].contains("If-None-Match"));
}

// Success with an empty inner value means "not modified". The local text differs from what the tag
// stands for, which shows that the given tag decides and the file on disk is neither compared nor
// touched.
TEST_F(ApiClientTest, ConditionalDownloadIsNotModified) {
  service_->put_file("company/a.txt", "A");
  const auto local = dir_.path() / "a.txt";
  write_file(local, "lokal");
  auto r = client().download("company/a.txt", local, sha1_hex("A"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file(local), "lokal");
  EXPECT_EQ(service_->requests().back()["headers"]["If-None-Match"], "\"" + sha1_hex("A") + "\"");
}

// Quotes are stripped from both ends only. W/"x1" does not start with a quote, so it loses just
// the last one, while doubled quotes go entirely. A missing header or one with non-ASCII bytes
// gives an empty tag, and the download still succeeds.
TEST_F(ApiClientTest, DownloadTagFollowsTheHeaderRules) {
  const struct {
    const char* name;
    json header;  // value of the ETag header, null to drop it
    const char* want;
  } cases[] = {
      {"none", nullptr, ""},
      {"weak", "W/\"x1\"", "W/\"x1"},
      {"many quotes", "\"\"abc\"\"", "abc"},
      {"non-ascii", {{"raw_hex", "22c3bc22"}}, ""},
  };
  service_->put_file("company/a.txt", "A");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    service_->add_fault({{"path_prefix", "/api/cloud/file"}, {"headers", {{"ETag", c.header}}}});
    auto r = client().download("company/a.txt", dir_.path() / "a.txt", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value(), c.want);
  }
}

TEST_F(ApiClientTest, FailedDownloadsLeaveTheOldFileAndNoTemporaryFile) {
  // Large enough that the cut after 1000 bytes falls within the body, when writing may already
  // have begun.
  service_->put_file("company/a.txt", std::string(200000, 'n'));
  const auto local = dir_.path() / "d" / "a.txt";
  write_file(local, "alt");
  const struct {
    const char* name;
    json fault;
    std::string error;
  } cases[] = {
      {"404", {{"status", 404}}, "download failed: 404 Not Found"},
      {"403", {{"status", 403}}, "download failed: 403 Forbidden"},
      {"500", {{"status", 500}}, "download failed: 500 Internal Server Error"},
      {"cut body",
       {{"cut_after", 1000}},
       "error reading response body for url (" + service_->base_url() +
           "/api/cloud/file?customer_id=4711&path=company/a.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path_prefix"] = "/api/cloud/file";
    // Each fault is used up by the one download of its round, so no clearing is needed in between.
    service_->add_fault(fault);
    auto r = client().download("company/a.txt", local, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(local), "alt");
    // Only the old file may be left in the folder; a second entry would be a leftover temporary
    // file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.parent_path()), {}), 1);
  }
}

TEST_F(ApiClientTest, DownloadOntoADirectoryFailsCleanly) {
  service_->put_file("company/a.txt", "A");
  const auto local = dir_.path() / "a.txt";
  // The target is a folder with something in it, so it can neither be replaced by a file nor
  // quietly removed.
  std::filesystem::create_directories(local / "inner");
  auto r = client().download("company/a.txt", local, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ApiClientTest, DownloadThroughAFileInThePathFails) {
  service_->put_file("company/a.txt", "A");
  // A plain file stands where the path needs a folder, so creating the parent folders has to fail.
  write_file(dir_.path() / "blocker", "x");
  auto r = client().download("company/a.txt", dir_.path() / "blocker" / "a.txt", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// ask() gives a ticket and take() returns the body for it, in the order asked. The result has two
// layers: an empty outer one tells the caller to fetch the file itself, while an error inside is
// the service's answer for that file and does not stop the bodies after it.
TEST_F(ApiClientTest, BodiesFetchedAheadComeInTheirTurnWithTheServicesAnswer) {
  service_->put_file("company/a.txt", "A");
  service_->put_file("company/c.txt", "C");
  service_->put_file("company/d.txt", "D");
  ApiClient api = client();
  DownloadsAhead ahead(api);
  const auto a = ahead.ask("company/a.txt");
  const auto missing = ahead.ask("company/missing.txt");
  const auto c = ahead.ask("company/c.txt");
  const auto d = ahead.ask("company/d.txt");
  ASSERT_TRUE(a && missing && c && d);

  auto got_a = ahead.take(*a);
  ASSERT_TRUE(got_a && *got_a);
  EXPECT_EQ((*got_a)->bytes, "A");
  EXPECT_EQ((*got_a)->etag, sha1_hex("A"));
  auto got_missing = ahead.take(*missing);
  ASSERT_TRUE(got_missing);
  ASSERT_FALSE(*got_missing) << "the service's answer for that file";
  EXPECT_EQ(got_missing->error(), "download failed: 404 Not Found");
  auto got_d = ahead.take(*d);  // c is passed over, and dropped
  ASSERT_TRUE(got_d && *got_d);
  EXPECT_EQ((*got_d)->bytes, "D");
  // Taking d moved past c, so its body is gone and the caller would have to download it.
  EXPECT_FALSE(ahead.take(*c));

  // Written out, a body fetched ahead is a download like any other.
  const int dir = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The target is given as an open folder plus a name, with the full path beside it. The hash can
  // be read before commit(), which puts the file in place; the descriptor is closed before that,
  // so the kept download must not depend on it.
  auto kept = api.keep_at("company/a.txt", DownloadTarget{dir, "a.txt", dir_.path() / "a.txt"}, **got_a);
  ::close(dir);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->sha1(), sha1_hex("A"));
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(read_file(dir_.path() / "a.txt"), "A");

  // Fetches ahead carry the token like other requests but no tag, so a body comes back in full.
  for (const auto& request : service_->requests()) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer " + token_);
    EXPECT_FALSE(request["headers"].contains("If-None-Match"));
  }
}

// Here the failure lies in fetching ahead and not in the service's answer. From then on all
// tickets come back empty and new ones are refused, so the caller falls back to ordinary
// downloads.
TEST_F(ApiClientTest, BodiesAreNoLongerFetchedAheadAfterAFailureOfTheirOwn) {
  const struct {
    const char* name;
    json fault;  // for the first body
  } cases[] = {
      {"larger than a body fetched ahead", nullptr},
      {"cut", {{"cut_after", 1}}},
  };
  // One byte over the limit for bodies fetched ahead.
  service_->put_file("company/big.bin", std::string(kAheadMaxBytes + 1, 'b'));
  service_->put_file("company/a.txt", "A");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_requests();
    if (!c.fault.is_null()) {
      json fault = c.fault;
      // Tied to the one file, so a request for a.txt would succeed if it were made.
      fault["logical_path"] = "company/big.bin";
      service_->add_fault(fault);
    }
    ApiClient api = client();
    DownloadsAhead ahead(api);
    const auto big = ahead.ask("company/big.bin");
    const auto a = ahead.ask("company/a.txt");
    // Both tickets are handed out, since the first failure is not known before a body is taken.
    ASSERT_TRUE(big && a);
    EXPECT_FALSE(ahead.take(*big)) << "the caller fetches it itself";
    EXPECT_FALSE(ahead.take(*a)) << "so as not to ask a failing service twice for every file";
    EXPECT_FALSE(ahead.ask("company/a.txt"));
    // The request for a.txt was never sent: the failure of the first body came before its turn.
    EXPECT_EQ(service_->requests().size(), 1u);
  }
}

TEST_F(ApiClientTest, AFetchAheadUnderWayEndsWithTheRunOrItsCancel) {
  service_->put_file("company/a.txt", "A");
  // With a count of -1 the fault is not used up, so it also holds the second fetch further down.
  service_->add_fault({{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"hold", true}, {"count", -1}});
  std::atomic<bool> cancel{false};
  options_.should_cancel = [&cancel] { return cancel.load(); };
  ApiClient api = client();
  {
    // Cancelling the run cancels the fetch on the second connection too.
    DownloadsAhead ahead(api);
    const auto a = ahead.ask("company/a.txt");
    ASSERT_TRUE(a);
    // Waits until the service really holds the request; otherwise the cancel could hit a fetch
    // that has not begun.
    ASSERT_TRUE(testing::wait_until([&] { return service_->held() == 1; }));
    cancel = true;
    // take() would wait for the held body. Running it on another thread lets the test bound the
    // wait and report a take that does not come back.
    auto taken = std::async(std::launch::async, [&] { return ahead.take(*a); });
    ASSERT_EQ(taken.wait_for(testing::kNoHangBound), std::future_status::ready);
    EXPECT_FALSE(taken.get());
  }
  // The flag is lowered again so that in the second half only the destructor can end the fetch.
  cancel = false;
  service_->release();
  // The count has to be back at 0 first, so that reaching 1 below can only mean the new fetch.
  ASSERT_TRUE(testing::wait_until([&] { return service_->held() == 0; }));
  // Ending the run (the object going away) ends the fetch under way.
  auto ahead = std::make_unique<DownloadsAhead>(api);
  ASSERT_TRUE(ahead->ask("company/a.txt"));
  ASSERT_TRUE(testing::wait_until([&] { return service_->held() == 1; }));
  // Destroying the object has to stop a fetch that the service would hold open indefinitely, so it
  // runs on another thread with the same bound.
  auto ended = std::async(std::launch::async, [&] { ahead.reset(); });
  EXPECT_EQ(ended.wait_for(testing::kNoHangBound), std::future_status::ready);
  service_->clear_faults();
}

// The hash and byte count in the result describe what was sent, so they are compared with the
// content as well as with the service's copy. The length is announced up front, and no If-Match
// goes out when the caller gives no tag.
TEST_F(ApiClientTest, UploadStreamsTheFileWithItsLength) {
  const auto local = dir_.path() / "b.bin";
  const std::string content(300000, 'u');
  write_file(local, content);
  auto r = client().upload("company/b.bin", local, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, UploadOutcome::kUploaded);
  EXPECT_EQ(r->sent_sha1, sha1_hex(content));
  EXPECT_EQ(r->sent_bytes, content.size());
  EXPECT_EQ(service_->file("company/b.bin"), content);
  const json req = service_->requests().back();
  EXPECT_EQ(req["method"], "PUT");
  EXPECT_EQ(req["headers"]["Content-Length"], std::to_string(content.size()));
  EXPECT_FALSE(req["headers"].contains("If-Match"));
  EXPECT_FALSE(req["headers"].contains("Content-Type"));
}

// A 412 is an outcome for the caller to handle, not an error, whether or not a tag was sent. An
// empty tag differs from none: it goes out as a pair of quotes and does not match. The matching
// row comes last because it replaces the "alt" that its tag is computed from.
TEST_F(ApiClientTest, UploadOutcomesFollowTheStatus) {
  const auto local = dir_.path() / "b.txt";
  write_file(local, "neu");
  service_->put_file("company/b.txt", "alt");
  const struct {
    const char* name;
    std::optional<std::string> tag;
    json fault;  // null: none
    std::optional<UploadOutcome> outcome;
    std::string error;
  } cases[] = {
      {"stale tag", "0000", nullptr, UploadOutcome::kPreconditionFailed, ""},
      {"empty tag", "", nullptr, UploadOutcome::kPreconditionFailed, ""},
      {"412 without tag", std::nullopt, {{"status", 412}}, UploadOutcome::kPreconditionFailed, ""},
      {"204", std::nullopt, {{"status", 204}}, UploadOutcome::kUploaded, ""},
      {"500", std::nullopt, {{"status", 500}}, std::nullopt, "upload failed: 500 Internal Server Error"},
      {"matching tag", sha1_hex("alt"), nullptr, UploadOutcome::kUploaded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    if (!c.fault.is_null()) {
      // The rows are const, so the fault is copied before it is limited to uploads.
      json fault = c.fault;
      fault["method"] = "PUT";
      service_->add_fault(fault);
    }
    auto r = client().upload("company/b.txt", local, c.tag);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->outcome, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    if (c.tag) {
      EXPECT_EQ(service_->requests().back()["headers"]["If-Match"], "\"" + *c.tag + "\"");
    }
  }
}

TEST_F(ApiClientTest, UploadOfAnUnreadableFileSendsNothing) {
  // One path does not exist, the other is a folder. Both have to fail before a request goes out,
  // so that no empty file is created on the service.
  for (const auto& path : {dir_.path() / "missing.txt", dir_.path()}) {
    service_->clear_requests();
    auto r = client().upload("company/x", path, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(service_->requests().empty());
  }
}

TEST_F(ApiClientTest, CutUploadIsATransportError) {
  const auto local = dir_.path() / "big.bin";
  write_file(local, std::string(1 << 20, 'c'));
  // The connection breaks after 1000 of 1048576 bytes, and the service must not keep the partial
  // file.
  service_->add_fault({{"method", "PUT"}, {"cut_after", 1000}});
  auto r = client().upload("company/big.bin", local, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(service_->file("company/big.bin"));
}

// The same service is asked twice: with default options its certificate is refused, and with the
// test CA handed over the login works. The first message is the general sending error, without a
// reason.
TEST(ApiClientTls, RefusesUnknownCaAndAcceptsAHandedOverOne) {
  TempHome dir;
  const auto d = dir.path();
  make_test_certificates(d);
  ReferenceService tls({"--tls-cert", (d / "srv.pem").string(), "--tls-key", (d / "srv.key").string()});
  TestAccount account;
  tls.add_account(account);

  auto refused = ApiClient::login(tls.base_url(), account.email, account.app_password);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + tls.base_url() + "/api/cloud/auth/login)");

  HttpOptions trusting;
  trusting.extra_ca_file = (d / "ca.pem").string();
  auto accepted = ApiClient::login(tls.base_url(), account.email, account.app_password, trusting);
  EXPECT_TRUE(accepted) << accepted.error();
}

// A man in the middle, or a broken service, answering an https request with a redirect to
// plain http: nothing may follow it, neither the app password nor a token-bearing request.
TEST(ApiClientTls, RedirectsNeverLeaveHttps) {
  TempHome dir;
  make_test_certificates(dir.path());
  ReferenceService tls(
      {"--tls-cert", (dir.path() / "srv.pem").string(), "--tls-key", (dir.path() / "srv.key").string()});
  ReferenceService plain;
  TestAccount account;
  // The token comes from the TLS service, which is the one the download addresses.
  const std::string token = tls.add_account(account);
  plain.add_account(account);
  tls.put_file("company/a.txt", "sicher");
  // Different contents on the two services would show which one a file came from.
  plain.put_file("company/a.txt", "im Klartext");
  HttpOptions trusting;
  trusting.extra_ca_file = (dir.path() / "ca.pem").string();

  const std::string login_path = "/api/cloud/auth/login";
  // 307 asks the client to repeat the request with its method and body, so following it would post
  // the app password unencrypted.
  tls.add_fault({{"path_prefix", login_path},
                 {"redirect_to", plain.base_url() + login_path},
                 {"redirect_status", 307}});
  auto login = ApiClient::login(tls.base_url(), account.email, account.app_password, trusting);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "error following redirect for url (" + tls.base_url() + login_path + ")");

  const std::string file_query = "/api/cloud/file?customer_id=4711&path=company/a.txt";
  tls.add_fault({{"path_prefix", "/api/cloud/file"}, {"redirect_to", plain.base_url() + file_query}});
  const auto local = dir.path() / "a.txt";
  auto fetched =
      ApiClient(tls.base_url(), token, 4711, trusting).download("company/a.txt", local, std::nullopt);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "error following redirect for url (" + tls.base_url() + file_query + ")");
  // There was no local file before, and a refused redirect must not leave one behind.
  EXPECT_FALSE(std::filesystem::exists(local));
  EXPECT_TRUE(plain.requests().empty()) << plain.requests().dump();
}

// Codes without a known name get a fixed placeholder text. In the path parameter "/" stays as a
// separator, as do letters, digits and "~", "_", "-", "."; the characters with a meaning in a URL
// are encoded, "&" as %26 and "%" itself as %25.
TEST(HttpText, StatusTextAndPathParam) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(encode_path_param("company/Ordner A/Bericht \xc3\xbc+1.txt"),
            "company/Ordner%20A/Bericht%20%C3%BC%2B1.txt");
  EXPECT_EQ(encode_path_param("a&b%c?d#e~f_g-h.i"), "a%26b%25c%3Fd%23e~f_g-h.i");
}

}  // namespace
}  // namespace orbitfolio
