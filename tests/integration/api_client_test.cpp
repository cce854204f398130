#include "api_client/api_client.hpp"

#include <gtest/gtest.h>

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

class ApiClientTest : public ServiceTest {
 protected:
  void SetUp() override {
    service_->reset();
    token_ = service_->add_account(account_);
  }

  ApiClient client(std::string token) {
    return ApiClient(service_->base_url(), std::move(token), 4711, options_);
  }
  ApiClient client() { return client(token_); }
  // The one request the service saw since the last clear.
  json only_request() {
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
  const std::string body = R"({"app_password":"geheim-123","email":"anna@example.com"})";
  EXPECT_EQ(req["body_size"], body.size());
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(req["headers"]["Accept"], "*/*");
  EXPECT_FALSE(req["headers"].contains("User-Agent"));
  EXPECT_FALSE(req["headers"].contains("Authorization"));
}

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
      EXPECT_EQ(r->user_id, 0);
      EXPECT_EQ(r->customer_name, "");
    }
  }
}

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
  auto refused = ApiClient::login("http://127.0.0.1:1", "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (http://127.0.0.1:1/api/cloud/auth/login)");

  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"redirect_loop", true}});
  auto looped = client().changes(0);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "error following redirect for url (" + service_->base_url() +
                                "/api/cloud/changes?customer_id=4711&since=0)");
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
  const std::string target = service_->base_url() + "/api/cloud/changes?customer_id=4711&since=0";
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"redirect_to", target}, {"count", 10}});
  auto feed = client().changes(0);
  EXPECT_TRUE(feed) << feed.error();
}

TEST_F(ApiClientTest, SilentServiceFailsAfterTheStallTimeout) {
  options_.stall_timeout = std::chrono::seconds(1);
  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"stall", true}});
  auto feed = client().changes(0);
  ASSERT_FALSE(feed);
  EXPECT_NE(feed.error().find("error sending request for url"), std::string::npos) << feed.error();
  service_->clear_faults();
}

TEST_F(ApiClientTest, ChangesSendsBearerAndReadsTheFeed) {
  service_->put_file("company/a.txt", "A");
  service_->put_file("user/7/b.txt", "BB");
  auto feed = client().changes(-5);
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->changes.size(), 2u);
  EXPECT_EQ(feed->changes[0].scope, "company");
  EXPECT_EQ(feed->changes[0].relative_path, "a.txt");
  EXPECT_EQ(feed->changes[1].user_id, 7);
  EXPECT_EQ(feed->changes[1].size, 2);
  EXPECT_EQ(feed->current_revision, service_->revision());

  const json req = service_->requests().back();
  EXPECT_EQ(req["query"], "customer_id=4711&since=-5");
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer " + token_);
}

TEST_F(ApiClientTest, EmptyTokenStillSendsBearerAndGetsRefused) {
  auto feed = client("").changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "changes failed: 401 Unauthorized");
  EXPECT_EQ(service_->requests().back()["headers"]["Authorization"], "Bearer ");
}

TEST_F(ApiClientTest, TokenThatWouldForgeHeadersIsNeverSent) {
  auto feed = client("t\r\nX-Evil: 1").changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().rfind("error sending request for url", 0), 0u);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ApiClientTest, MalformedFeedIsADecodeError) {
  service_->feed_raw(
      R"({"changes":[{"scope":"company","relative_path":"a","is_dir":false}],"current_revision":1})");
  auto feed = client().changes(0);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "error decoding response body");
}

TEST_F(ApiClientTest, DownloadWritesFileAndReturnsTag) {
  const std::string logical = "company/Ordner A/Bericht \xc3\xbc+1.txt";
  service_->put_file(logical, "Inhalt");
  const auto local = dir_.path() / "sync" / "company" / "Ordner A" / "Bericht.txt";
  auto r = client().download(logical, local, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, sha1_hex("Inhalt"));
  EXPECT_EQ(read_file(local), "Inhalt");
  const json req = service_->requests().back();
  EXPECT_EQ(req["query"], "customer_id=4711&path=company/Ordner%20A/Bericht%20%C3%BC%2B1.txt");
  EXPECT_FALSE(req["headers"].contains("If-None-Match"));
}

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
    service_->add_fault(fault);
    auto r = client().download("company/a.txt", local, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(local), "alt");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.parent_path()), {}), 1);
  }
}

TEST_F(ApiClientTest, DownloadOntoADirectoryFailsCleanly) {
  service_->put_file("company/a.txt", "A");
  const auto local = dir_.path() / "a.txt";
  std::filesystem::create_directories(local / "inner");
  auto r = client().download("company/a.txt", local, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ApiClientTest, DownloadThroughAFileInThePathFails) {
  service_->put_file("company/a.txt", "A");
  write_file(dir_.path() / "blocker", "x");
  auto r = client().download("company/a.txt", dir_.path() / "blocker" / "a.txt", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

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
  service_->add_fault({{"method", "PUT"}, {"cut_after", 1000}});
  auto r = client().upload("company/big.bin", local, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(service_->file("company/big.bin"));
}

TEST(ApiClientTls, RefusesUnknownCaAndAcceptsAHandedOverOne) {
  TempHome dir;
  const auto d = dir.path();
  const std::string cmd =
      "cd '" + d.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "
      "/CN=localhost "
      ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext && openssl x509 -req -in "
      "srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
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

TEST(HttpText, StatusTextAndPathParam) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(encode_path_param("company/Ordner A/Bericht \xc3\xbc+1.txt"),
            "company/Ordner%20A/Bericht%20%C3%BC%2B1.txt");
  EXPECT_EQ(encode_path_param("a&b%c?d#e~f_g-h.i"), "a%26b%25c%3Fd%23e~f_g-h.i");
}

}  // namespace
}  // namespace orbitfolio
