// The page's commands, called the way the bridge calls them: a name and the argument object's
// JSON go in, a JSON value or an error string comes out. Real service, keyring, folder, files.

#include "main/commands.hpp"
#include "sync_engine/exclude_list.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "config/secret_store.hpp"
#include "support/reference_service.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::ReferenceService;
using testing::ServiceTest;
using testing::TempHome;
using testing::TestAccount;
using testing::write_file;

// What get_config answers in a home where nothing was saved yet. Tests compare it as text, so the
// order of the keys counts too. Both sync flags are false here, while an empty cfg passed to
// save_config turns them on.
constexpr const char* kDefaultConfigJson =
    R"({"customer_id":0,"username":"","local_folder":"","sync_company":false,"sync_user":false,)"
    R"("last_seen_revision":0,"display_name":"","customer_name":""})";

// Stands in for the window a command came from. A refused hide is counted too, because the counter
// moves before the refusal is decided.
class FakeWindow : public CallingWindow {
 public:
  Result<void> hide() override {
    ++hides;
    if (refuse) return Error{"window system refused"};
    return {};
  }
  int hides = 0;
  bool refuse = false;
};

// Each test starts with a reset service that knows one account, no stored token and a home of its
// own, so a test that needs a signed-in user has to log in itself.
class CommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    service_->reset();
    service_->add_account(account_);
    // Nothing to clear is no failure: only the state afterwards matters.
    if (std::system("secret-tool clear service orbitfolio-cloud-sync 2>/dev/null") != 0) {
    }
    // The configuration is read from the temporary home: home_ is a member and so already exists
    // when SetUp runs. The tests keep state_ to look at what the commands changed behind their
    // answers.
    state_ = std::make_shared<AppState>(std::make_shared<SyncProgress>(), AppConfig::load());
    // The last field is the callback a good login calls to wake the first run. It stays empty
    // here, and the one test that counts wakes builds its own handler over the same state.
    handler_ = std::make_unique<CommandHandler>(state_, CommandEnvironment{service_->base_url(), {}, {}});
    folder_ = (home_.path() / "Cloud").string();
  }
  void TearDown() override {
    // Nothing to clear is no failure: only the state afterwards matters.
    if (std::system("secret-tool clear service orbitfolio-cloud-sync 2>/dev/null") != 0) {
    }
  }

  // Waits for the reply and returns it. Null arguments are passed as an empty string, not as the
  // JSON text "null", which is how a test plays a call without any argument object.
  CommandReply call(const std::string& name, const json& args = json::object()) {
    return handler_->call(name, args.is_null() ? "" : args.dump());
  }
  // For calls that must succeed. A refusal is recorded with its message but does not stop the
  // test; the caller then gets a null value, since a refusal has no answer to parse.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.message;
    return r.ok ? json::parse(r.json) : json();
  }
  // For calls that must be refused; returns the error text so that the test can compare its exact
  // wording.
  std::string error(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.json;
    return r.message;
  }
  // The argument names are in camel case, unlike the snake case keys of the configuration that
  // login answers with.
  json login_args(const std::string& folder) {
    return {{"email", account_.email}, {"appPassword", account_.app_password}, {"localFolder", folder}};
  }
  // Enough of a configuration to look up the account's token. After a logout or a failed login the
  // live configuration no longer names the account, so the keyring has to be asked with this one.
  AppConfig account_config() const {
    AppConfig c;
    c.username = account_.email;
    return c;
  }
  std::string config_file() const { return read_file(home_.config_dir() / "config.json"); }

  TempHome home_;
  TestAccount account_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandHandler> handler_;
  std::string folder_;
};

// Names are matched exactly: another case, a trailing space, an empty name and an unknown one are
// all refused.
TEST_F(CommandsTest, OnlyTheTenExactNamesAreTaken) {
  for (const char* name : {"Get_Config", "get_config ", "", "save_settings"}) {
    SCOPED_TRACE(name);
    // For an unknown name dispatch returns false and must leave the callback alone; call, on the
    // next line, turns the same case into an error reply.
    EXPECT_FALSE(handler_->dispatch(name, "{}", nullptr, [](CommandReply) { FAIL() << "must not reply"; }));
    EXPECT_EQ(error(name), std::string("Command ") + name + " not found");
  }
}

TEST_F(CommandsTest, ConfigurationCommandsAnswerJson) {
  // The answer is JSON, so a plain string arrives with its quotes.
  EXPECT_EQ(call("server_url").json, "\"" + service_->base_url() + "\"");
  EXPECT_EQ(call("get_config").json, kDefaultConfigJson);
  EXPECT_EQ(call("sync_status").json,
            R"({"running":false,"cancel_requested":false,"phase":"idle","total":0,"processed":0,)"
            R"("skipped":0,"errors":0,"bytes":0,"current":"","message":""})");
  // Cancelling with no run under way is no error, and the request still shows in the status
  // afterwards.
  EXPECT_EQ(call("cancel_sync").json, "null");
  EXPECT_TRUE(ok("sync_status")["cancel_requested"]);
}

TEST_F(CommandsTest, DefaultLocalFolderFollowsHomeThenUserprofile) {
  // HOME wins even when it is empty, which gives a path without a leading slash; USERPROFILE
  // counts only when HOME is unset, and "." when both are. A trailing slash is not doubled. The
  // byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes ef bf bd.
  const struct {
    const char* home;
    const char* userprofile;
    const char* want;
  } cases[] = {
      {"/home/user", nullptr, "/home/user/Orbitfolio-Cloud"},
      {"/home/user/", "/x", "/home/user/Orbitfolio-Cloud"},
      {"", nullptr, "Orbitfolio-Cloud"},
      {nullptr, "/users/user", "/users/user/Orbitfolio-Cloud"},
      {nullptr, nullptr, "./Orbitfolio-Cloud"},
      {"/home/\xff", nullptr, "/home/\xef\xbf\xbd/Orbitfolio-Cloud"},
  };
  const char* old_profile = std::getenv("USERPROFILE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The environment belongs to the whole process, so each case sets or clears both variables;
    // otherwise a value from the case before would decide the result.
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.userprofile ? ::setenv("USERPROFILE", c.userprofile, 1) : ::unsetenv("USERPROFILE");
    EXPECT_EQ(ok("default_local_folder"), c.want);
  }
  ::setenv("HOME", home_.path().c_str(), 1);
  old_profile ? ::setenv("USERPROFILE", old_profile, 1) : ::unsetenv("USERPROFILE");
}

// A cfg is taken whole or not at all: one wrong field refuses the call and names that field, and
// neither the file nor the configuration in memory changes.
TEST_F(CommandsTest, SaveConfigDecodesStrictlyAndReplacesWhole) {
  const struct {
    const char* name;
    json args;
    std::string error;
  } refused[] = {
      {"no argument object", nullptr,
       "invalid args `cfg` for command `save_config`: command save_config missing required key cfg"},
      {"no cfg",
       {{"config", json::object()}},
       "invalid args `cfg` for command `save_config`: command save_config missing required key cfg"},
      {"negative customer",
       {{"cfg", {{"customer_id", -1}}}},
       "invalid args `cfg` for command `save_config`: customer_id: invalid value -1, expected u64"},
      {"string flag",
       {{"cfg", {{"sync_user", "yes"}}}},
       "invalid args `cfg` for command `save_config`: sync_user: invalid type string, expected a boolean"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The first case has null arguments, which call passes as an empty string; the error is the
    // same as for an object without cfg.
    EXPECT_EQ(error("save_config", c.args), c.error);
    EXPECT_FALSE(fs::exists(home_.config_dir() / "config.json")) << "nothing is saved";
    EXPECT_EQ(call("get_config").json, kDefaultConfigJson) << "nothing changes in memory";
  }

  // Missing keys are no error: they take the decoder's defaults, under which both areas are
  // synced.
  EXPECT_EQ(call("save_config", {{"cfg", json::object()}}).json, "null");
  EXPECT_EQ(call("get_config").json,
            R"({"customer_id":0,"username":"","local_folder":"","sync_company":true,"sync_user":true,)"
            R"("last_seen_revision":0,"display_name":"","customer_name":""})");
  ok("save_config", {{"cfg", {{"customer_id", 9}, {"last_seen_revision", 77}, {"local_folder", "/x"}}}});
  EXPECT_EQ(ok("get_config")["last_seen_revision"], 77);
  // Loads from disk again, which shows that the save reached the file and not just the copy in
  // memory.
  EXPECT_EQ(AppConfig::load().customer_id, 9u);
}

TEST_F(CommandsTest, SaveConfigThatCannotWriteKeepsTheOldConfiguration) {
  // A directory that is not empty sits where config.json belongs. No file can replace it, whatever
  // rights the test runs with, so the save fails with EISDIR, error 21.
  fs::create_directories(home_.config_dir() / "config.json" / "blocker");
  EXPECT_EQ(error("save_config", {{"cfg", {{"customer_id", 5}}}}), "Is a directory (os error 21)");
  // The configuration in memory must not run ahead of the file, or the page would show settings
  // that are gone after a restart.
  EXPECT_EQ(call("get_config").json, kDefaultConfigJson);
}

TEST_F(CommandsTest, HideToTrayAsksTheCallingWindow) {
  auto window = std::make_shared<FakeWindow>();
  // The window travels beside the arguments, not inside the JSON, because the command acts on the
  // window that called it.
  EXPECT_EQ(handler_->call("hide_to_tray", "{}", window).json, "null");
  EXPECT_EQ(window->hides, 1);
  window->refuse = true;
  // The window's own error text reaches the page unchanged.
  EXPECT_EQ(handler_->call("hide_to_tray", "{}", window).message, "window system refused");
}

TEST_F(CommandsTest, LoginPreparesFolderSavesAndStoresToken) {
  const json cfg = ok("login", login_args(folder_));
  // The file is parsed and dumped again before the comparison, so its whitespace and key order do
  // not matter.
  EXPECT_EQ(cfg.dump(), json::parse(config_file()).dump()) << "the answer is what was saved";
  // The customer number and both names come from the service; the login arguments carry none of
  // them.
  EXPECT_EQ(cfg["customer_id"], 4711);
  EXPECT_EQ(cfg["username"], account_.email);
  EXPECT_EQ(cfg["local_folder"], folder_);
  EXPECT_EQ(cfg["display_name"], account_.display_name);
  EXPECT_EQ(cfg["customer_name"], account_.customer_name);
  EXPECT_TRUE(cfg["sync_company"]);
  EXPECT_TRUE(cfg["sync_user"]);
  EXPECT_EQ(ok("get_config"), cfg);

  EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "company"));
  EXPECT_TRUE(fs::is_directory(fs::path(folder_) / "user"));
  const std::string readme = read_file(fs::path(folder_) / "README.txt");
  EXPECT_EQ(readme.size(), 424u);
  // The 45 bytes are the title of 21, its newline, the underline of 21, its newline and one empty
  // line.
  EXPECT_EQ(readme.substr(0, 45), "Orbitfolio Cloud Sync\n=====================\n\n");

  // The token is looked up with the live configuration, so this also shows that login stored it
  // under the account it put there.
  auto token = app_password(state_->config->copy());
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(token->empty());
  EXPECT_EQ(cfg.dump().find(*token), std::string::npos) << "the token never reaches the page";
  EXPECT_EQ(state_->progress->phase(), "idle") << "login starts no run";
}

TEST_F(CommandsTest, LoginKeepsAnExistingReadmeAndTheConfiguredFolder) {
  write_file(fs::path(folder_) / "README.txt", "meins");
  ok("login", login_args(folder_));
  EXPECT_EQ(read_file(fs::path(folder_) / "README.txt"), "meins");
  // An empty folder field means the folder configured before, here the one from the first login.
  const json again = ok("login", login_args(""));
  EXPECT_EQ(again["local_folder"], folder_);
}

// Only absolute folders are stored: a relative one would name another place for every
// program and working directory, and a literal "~" directory would fill up.
TEST_F(CommandsTest, LoginStoresOnlyAbsoluteFolders) {
  const std::string home = home_.path().string();
  // "~" stands for the home only alone or before a slash, so "~anna/Cloud" counts as relative.
  // Dots are resolved and the trailing slash is dropped: "/./a/../b/" below the folder becomes
  // "/b".
  const struct {
    std::string typed;
    std::optional<std::string> stored;  // empty: refused
  } cases[] = {
      {"~/Orbitfolio Cloud", home + "/Orbitfolio Cloud"},
      {"~", home},
      {folder_ + "/./a/../b/", folder_ + "/b"},
      {"Cloud", std::nullopt},
      {"./Cloud", std::nullopt},
      {"~anna/Cloud", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto reply = call("login", login_args(c.typed));
    if (c.stored) {
      ASSERT_TRUE(reply.ok) << reply.message;
      EXPECT_EQ(json::parse(reply.json)["local_folder"], *c.stored);
      EXPECT_TRUE(fs::is_directory(*c.stored + "/company"));
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.message, kRelativeFolderMessage);
    }
  }
  EXPECT_FALSE(fs::exists("Cloud")) << "nothing is created below the working directory";
}

TEST_F(CommandsTest, LoginWithoutACustomerNumberChangesNothing) {
  TestAccount nobody;
  nobody.email = "null@example.com";
  // Customer number 0 means that the account belongs to no customer. Its password is right, and
  // login must still refuse it before anything is saved.
  nobody.customer_id = 0;
  service_->add_account(nobody);
  EXPECT_EQ(error("login",
                  {{"email", nobody.email}, {"appPassword", nobody.app_password}, {"localFolder", folder_}}),
            kNoCustomerMessage);
  EXPECT_FALSE(fs::exists(home_.config_dir() / "config.json"));
  EXPECT_FALSE(state_->config->copy().is_signed_in());
}

TEST_F(CommandsTest, LoginResetsTheFeedPositionOnlyForAnotherAccount) {
  ok("login", login_args(folder_));
  // Plays an account whose runs have already read the change feed up to revision 42.
  AppConfig advanced = state_->config->copy();
  advanced.last_seen_revision = 42;
  state_->config->replace(advanced);
  EXPECT_EQ(ok("login", login_args(folder_))["last_seen_revision"], 42);

  // Only the user differs; the customer number stays the default of the test account. Another user
  // of the same customer must therefore start the feed from 0 as well.
  TestAccount other;
  other.email = "bert@example.com";
  other.app_password = "pw2";
  other.user_id = 8;
  service_->add_account(other);
  const json switched =
      ok("login", {{"email", other.email}, {"appPassword", other.app_password}, {"localFolder", folder_}});
  EXPECT_EQ(switched["last_seen_revision"], 0);
}

TEST_F(CommandsTest, LoginFailuresChangeNothing) {
  const std::string blocked = (home_.path() / "file").string();
  // A regular file cannot hold a directory, so making "sub" below it fails with ENOTDIR, error 20.
  write_file(blocked, "x");
  const struct {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"wrong password",
       {{"email", account_.email}, {"appPassword", "falsch"}, {"localFolder", folder_}},
       "Login fehlgeschlagen (401 Unauthorized): "},
      {"folder below a file", login_args(blocked + "/sub"),
       "Sync-Ordner konnte nicht angelegt werden (" + blocked + "/sub): Not a directory (os error 20)"},
      {"email not a string",
       {{"email", 5}, {"appPassword", "x"}, {"localFolder", ""}},
       "invalid args `email` for command `login`: invalid type: number, expected a string"},
      {"password missing",
       {{"email", "a"}, {"localFolder", ""}},
       "invalid args `appPassword` for command `login`: command login missing required key appPassword"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = error("login", c.args);
    // Only the beginning is compared, because after the status line the message goes on with the
    // service's own words.
    EXPECT_EQ(message.substr(0, c.error.size()), c.error);
    EXPECT_EQ(message.find("falsch"), std::string::npos) << "the password never shows";
    EXPECT_FALSE(fs::exists(home_.config_dir() / "config.json"));
    EXPECT_EQ(call("get_config").json, kDefaultConfigJson);
    // In the folder case the password is right, yet no token may stay in the keyring when the
    // login as a whole fails.
    EXPECT_FALSE(app_password(account_config()));
  }
}

// The login button says "Sync starten": a good login asks for a run at once, a refused one
// does not, and its hint carries the service's words without markup.
TEST_F(CommandsTest, LoginWakesTheFirstRunAndRefusalsAreExplained) {
  int woken = 0;
  handler_ = std::make_unique<CommandHandler>(
      state_, CommandEnvironment{service_->base_url(), {}, [&woken] { ++woken; }});
  // The refusal is fed back into explain_failure below as the page would do it, so the hint is
  // tested on a real message and not on an invented one.
  const std::string refusal =
      error("login", {{"email", account_.email}, {"appPassword", "falsch"}, {"localFolder", folder_}});
  EXPECT_EQ(woken, 0);
  const json hint = ok("explain_failure", {{"message", refusal}, {"login", true}});
  EXPECT_EQ(hint,
            "E-Mail-Adresse oder App-Passwort stimmt nicht – prüfe beide Angaben. Der Dienst meldet: 401 "
            "Unauthorized Ungültige Zugangsdaten");
  EXPECT_EQ(ok("explain_failure", {{"message", "Sync läuft bereits."}}), "") << "a German text needs no hint";
  EXPECT_EQ(ok("explain_failure", {{"message", "changes failed: 503 Service Unavailable"}}),
            "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden");

  ok("login", login_args(folder_));
  EXPECT_EQ(woken, 1);
}

// What the window shows between clicks, for any run.
TEST_F(CommandsTest, SyncOverviewTellsStateLastSyncAndActivity) {
  // The state tells three situations apart: not signed in, signed in without a run so far (empty),
  // and synced.
  EXPECT_EQ(ok("sync_overview")["state"], "Nicht angemeldet");
  ok("login", login_args(folder_));
  json before = ok("sync_overview");
  EXPECT_EQ(before["state"], "");
  EXPECT_EQ(before["exclude_file"], ExcludeList::user_file_path().string());
  EXPECT_EQ(before["last_success_at"], 0);
  EXPECT_EQ(before["activities"], json::array());

  service_->put_file("company/a.txt", "a");
  ok("run_sync_now");
  const json after = ok("sync_overview");
  EXPECT_EQ(after["state"], "Synchronisiert");
  EXPECT_GT(after["last_success_at"].get<int64_t>(), 0);
  // Both times come from the same answer, so the check does not depend on the clock of the test.
  EXPECT_LE(after["last_success_at"].get<int64_t>(), after["now"].get<int64_t>());
  EXPECT_EQ(after["last_error"], "");
  // The list is searched rather than compared, as the run may record other activities beside this
  // download.
  bool downloaded = false;
  for (const auto& a : after["activities"]) {
    downloaded = downloaded || (a["kind"] == "heruntergeladen" && a["path"] == "company/a.txt");
  }
  EXPECT_TRUE(downloaded) << after.dump();

  service_->add_fault({{"path_prefix", "/api/cloud/changes"}, {"status", 503}, {"count", -1}});
  error("run_sync_now");
  const json failed = ok("sync_overview");
  // The overview carries the hint for the user, the same text explain_failure gives for a 503, not
  // the raw error.
  EXPECT_EQ(failed["last_error"],
            "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden");
  // A failed run leaves the time of the last good one alone, so the page can show both.
  EXPECT_EQ(failed["last_success_at"], after["last_success_at"]);
  service_->clear_faults();
}

TEST_F(CommandsTest, LogoutClearsTokenKeepsFolderAndFiles) {
  ok("login", login_args(folder_));
  write_file(fs::path(folder_) / "company" / "a.txt", "bleibt");
  EXPECT_EQ(call("logout").json, "null");
  // Everything but the folder falls back to its default. The folder stays so that the next login
  // can leave the field empty.
  AppConfig want;
  want.local_folder = folder_;
  EXPECT_EQ(AppConfig::load(), want);
  EXPECT_EQ(state_->config->copy(), want);
  EXPECT_FALSE(app_password(account_config()));
  EXPECT_EQ(read_file(fs::path(folder_) / "company" / "a.txt"), "bleibt");
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "README.txt"));
  EXPECT_EQ(call("logout").json, "null") << "logging out twice is fine";
}

// The command replies only once the run is over, so the file and the final status can be checked
// right after it.
TEST_F(CommandsTest, RunSyncNowAnswersTheSummaryWhenTheRunEnds) {
  service_->put_file("company/a.txt", "a");
  ok("login", login_args(folder_));
  testing::StderrCapture quiet;
  // README.txt lies outside both areas and is skipped.
  EXPECT_EQ(ok("run_sync_now"), "OK – 1 Änderungen verarbeitet (1 übersprungen, 0 Fehler)");
  EXPECT_EQ(read_file(fs::path(folder_) / "company" / "a.txt"), "a");
  EXPECT_EQ(ok("sync_status")["phase"], "done");
}

TEST_F(CommandsTest, RunSyncNowRefusesWhileRunningAndCanBeCancelled) {
  service_->put_file("company/a.txt", "a");
  service_->put_file("company/b.txt", "b");
  // The first download waits in the service until the test has done its part.
  service_->add_fault({{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"hold", true}});
  ok("login", login_args(folder_));
  testing::StderrCapture quiet;
  // The run's reply fills this promise through a reference, so every way out of the test has to
  // wait for the reply first; otherwise the run would write into a destroyed object.
  std::promise<CommandReply> first;
  auto answered = first.get_future();
  // Uses dispatch because call would block until the run ends, and the test has to act while it is
  // under way.
  ASSERT_TRUE(handler_->dispatch("run_sync_now", "", nullptr, [&](CommandReply r) { first.set_value(r); }));
  const auto ended = [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Waits for either outcome, so a run that fails early ends the wait at once. Going on requires a
  // download that is really held, since only then is the run sure to be in progress.
  if (!testing::wait_until([&] { return ended() || service_->held() == 1; }) || ended()) {
    service_->clear_faults();  // the run must end before the reply it fills goes away
    answered.wait();
    FAIL() << "the run ended, or never reached its first download";
  }
  EXPECT_TRUE(ok("sync_status")["running"]);

  // The refused second call must not disturb the first run, which is still there to be cancelled
  // on the next line.
  EXPECT_EQ(error("run_sync_now"), "Sync läuft bereits.");
  EXPECT_EQ(call("cancel_sync").json, "null");
  // The cancel must cut the held download itself: the service lets it go only afterwards.
  if (answered.wait_for(testing::kNoHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled run did not end";
    service_->clear_faults();  // so that the run ends before the reply it fills goes away
    answered.wait();
  }
  const CommandReply answer = answered.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message, "vom Nutzer abgebrochen");
  const json status = ok("sync_status");
  EXPECT_FALSE(status["running"]);
  EXPECT_EQ(status["phase"], "cancelled");
  // The request stays set after the run has ended, and the message stays empty: a cancel by the
  // user is told by the phase, not as an error.
  EXPECT_TRUE(status["cancel_requested"]);
  EXPECT_EQ(status["message"], "");
}

}  // namespace
}  // namespace orbitfolio
