// Commands racing a run, as the page sends them while a sync is going: status polling, cancel,
// save_config, login and logout; several starters at once; the background loop beside runs the
// page starts. Built under ThreadSanitizer these find data races; in every build they check
// that one run at a time holds, that nothing a command writes is lost or resurrected by a run,
// and that the folder still converges afterwards. Real service, keyring, folder and files.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

#include "config/secret_store.hpp"
#include "main/commands.hpp"
#include "sync_fixture.hpp"

namespace orbitfolio::reliability {
namespace {

class CommandRaces : public ServiceTest {
 protected:
  void SetUp() override {
    if (std::getenv("ORBITFOLIO_NO_SECRET_SERVICE")) GTEST_SKIP() << "this run has no Secret Service";
    service_->reset();
    service_->add_account(account_);
    clear_keyring();
    folder_ = (home_.path() / "Cloud").string();
    state_ = std::make_shared<AppState>(std::make_shared<SyncProgress>(), AppConfig::load());
    handler_ = std::make_unique<CommandHandler>(state_, CommandEnvironment{service_->base_url(), {}, {}});
  }
  void TearDown() override {
    service_->clear_faults();
    clear_keyring();
  }
  static void clear_keyring() {
    // Nothing to clear is no failure: only the state afterwards matters.
    if (std::system("secret-tool clear service orbitfolio-cloud-sync 2>/dev/null") != 0) {
    }
  }

  json login_args() const {
    return {{"email", account_.email}, {"appPassword", account_.app_password}, {"localFolder", folder_}};
  }
  void login() {
    const auto r = handler_->call("login", login_args().dump());
    ASSERT_TRUE(r.ok) << r.message;
  }
  // Enough files, each slow enough, that a run lasts a good second.
  void seed_slow_run(int files = 12, int delay_ms = 120) {
    for (int i = 0; i < files; ++i) {
      service_->put_file("company/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    service_->add_fault(
        {{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"delay_ms", delay_ms}, {"count", -1}});
  }
  void wait_until_running() {
    for (int i = 0; i < 5000 && !state_->progress->running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(state_->progress->running.load());
  }
  AppConfig account_config() const {
    AppConfig c;
    c.username = account_.email;
    return c;
  }
  std::string config_file() const { return testing::read_file(home_.config_dir() / "config.json"); }

  // Folder and service agree once faults are gone: a run, one more for the feed entries of its
  // own uploads, then a file-by-file comparison.
  void expect_converges() {
    service_->clear_faults();
    for (int i = 0; i < 2; ++i) {
      const auto r = handler_->call("run_sync_now");
      ASSERT_TRUE(r.ok) << r.message;
    }
    EXPECT_EQ(folder_digests(folder_), service_etags(*service_));
    EXPECT_EQ(partial_downloads(folder_), std::vector<std::string>{});
    const auto rows = read_index(home_.config_dir() / "cache_index.db");
    EXPECT_TRUE(rows.opened);
    EXPECT_EQ(rows.integrity, "ok");
  }

  TempHome home_;
  TestAccount account_;
  std::string folder_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandHandler> handler_;
};

TEST_F(CommandRaces, PageCommandsWhileARunGoesAndThenCancelIt) {
  login();
  seed_slow_run();
  StderrCapture quiet;
  std::optional<CommandReply> run_reply;
  std::thread run([&] { run_reply = handler_->call("run_sync_now"); });
  wait_until_running();

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> page;
  // The page polls the status several times a second; faster here.
  page.emplace_back([&] {
    while (!stop) {
      const auto r = handler_->call("sync_status");
      ASSERT_TRUE(r.ok);
      const json s = json::parse(r.json);
      EXPECT_LE(s["processed"].get<uint64_t>(), 12u);
      ++polls;
    }
  });
  // Settings saved and read back while the run goes.
  page.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      AppConfig c = state_->config->copy();
      c.display_name = "Anna " + std::to_string(i);
      const auto saved = handler_->call("save_config", json{{"cfg", json::parse(to_compact_json(c))}}.dump());
      ASSERT_TRUE(saved.ok) << saved.message;
      const auto shown = handler_->call("get_config");
      ASSERT_TRUE(shown.ok);
      EXPECT_TRUE(config_from_json(json::parse(shown.json))) << shown.json;
    }
  });
  page.emplace_back([&] {
    while (!stop) {
      EXPECT_TRUE(handler_->call("default_local_folder").ok);
      EXPECT_TRUE(handler_->call("server_url").ok);
    }
  });
  // A second start from the page while the first is going is refused, not queued.
  const auto second = handler_->call("run_sync_now");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, "Sync läuft bereits.");

  while (state_->progress->running && state_->progress->processed < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(handler_->call("cancel_sync").ok);
  run.join();
  stop = true;
  for (auto& t : page) t.join();

  ASSERT_TRUE(run_reply);
  EXPECT_FALSE(run_reply->ok);
  EXPECT_EQ(run_reply->message, "vom Nutzer abgebrochen");
  const json status = json::parse(handler_->call("sync_status").json);
  EXPECT_EQ(status["phase"], "cancelled");
  EXPECT_FALSE(status["running"]);
  EXPECT_GT(polls.load(), 0);
  // The last saved settings are what is on disk: the run did not write an older copy back.
  EXPECT_EQ(AppConfig::load(), state_->config->copy());
  EXPECT_EQ(config_file(), to_file_text(state_->config->copy()));
  expect_converges();
}

TEST_F(CommandRaces, LogoutDuringARunIsNotUndoneByIt) {
  login();
  seed_slow_run(8, 100);
  StderrCapture quiet;
  std::optional<CommandReply> run_reply;
  std::thread run([&] { run_reply = handler_->call("run_sync_now"); });
  wait_until_running();
  const auto out = handler_->call("logout");
  ASSERT_TRUE(out.ok) << out.message;
  run.join();
  ASSERT_TRUE(run_reply);
  // The run had its token already; what matters is what it leaves behind.
  const AppConfig after = AppConfig::load();
  EXPECT_FALSE(after.is_signed_in()) << config_file();
  EXPECT_EQ(after.username, "");
  EXPECT_EQ(after.last_seen_revision, 0) << "the run must not record a position for a signed-out account";
  EXPECT_EQ(after, state_->config->copy());
  EXPECT_FALSE(app_password(account_config()));

  // Signing in again while another run goes (started from the background, say).
  login();
  std::thread again([&] { run_reply = handler_->call("run_sync_now"); });
  wait_until_running();
  const auto relog = handler_->call("login", login_args().dump());
  EXPECT_TRUE(relog.ok) << relog.message;
  again.join();
  EXPECT_TRUE(state_->config->copy().is_signed_in());
  EXPECT_EQ(AppConfig::load(), state_->config->copy());
  EXPECT_TRUE(app_password(account_config()));
  expect_converges();
}

TEST_F(CommandRaces, ManyStartersAtOnceMakeOneRun) {
  login();
  seed_slow_run(6, 150);
  StderrCapture quiet;
  constexpr int kStarters = 6;
  std::barrier start(kStarters + 1);
  std::vector<std::optional<CommandReply>> page_replies(kStarters - 2);
  std::vector<std::optional<Result<std::string>>> engine_replies(2);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters - 2; ++i) {
    starters.emplace_back([&, i] {
      start.arrive_and_wait();
      page_replies[i] = handler_->call("run_sync_now");
    });
  }
  // Two more as another program would start them: their own progress record, so only the
  // lock file in the configuration directory stands between them and the page's run.
  for (int i = 0; i < 2; ++i) {
    starters.emplace_back([&, i] {
      auto other_progress = std::make_shared<SyncProgress>();
      SyncEnvironment env;
      env.base_url = service_->base_url();
      env.live_config = std::make_shared<SharedConfig>(state_->config->copy());
      SyncEngine engine(state_->config->copy(), other_progress, env);
      start.arrive_and_wait();
      engine_replies[i] = engine.full_sync();
    });
  }
  start.arrive_and_wait();
  for (auto& t : starters) t.join();

  int ran = 0;
  for (const auto& r : page_replies) {
    ASSERT_TRUE(r);
    if (r->ok) {
      ++ran;
    } else {
      EXPECT_EQ(r->message, "Sync läuft bereits.");
    }
  }
  for (const auto& r : engine_replies) {
    ASSERT_TRUE(r);
    if (*r) {
      ++ran;
    } else {
      EXPECT_EQ(r->error(), "Sync läuft bereits.");
    }
  }
  EXPECT_EQ(ran, 1) << "one run, every other starter refused";
  // Each file came down once: a second run at the same time would have fetched it again.
  int gets = 0;
  for (const auto& req : service_->requests())
    gets += req["method"] == "GET" && req["path"] == "/api/cloud/file";
  EXPECT_EQ(gets, 6);
  expect_converges();
}

// Runs that end record their feed position in config.json while the page saves settings.
// Whatever the order, the file must only ever move forward: a run that wrote its own older
// copy after the page's newer one would make the next start load settings the user had
// already replaced. Many short runs from the background loop, one settings save after the
// other, and a reader watching the file between them.
TEST_F(CommandRaces, SettingsFileNeverGoesBackWhileRunsRecordPositions) {
  login();
  StderrCapture quiet;
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};
  std::string seen_backwards;
  // Times the watcher saw the recorded position move in a file written by a save: without
  // runs recording positions among the saves, "never goes back" would hold for nothing.
  std::atomic<int> positions_moved{0};
  {
    SyncEnvironment env;
    env.base_url = service_->base_url();
    env.live_config = state_->config;
    std::jthread loop([&](std::stop_token token) {
      run_forever(state_->progress, state_->config, env, token, std::chrono::milliseconds(1));
    });
    // A new feed entry every few milliseconds, so that nearly every run records a position.
    std::thread feeder([&] {
      for (int i = 0; !stop; ++i) {
        service_->put_file("company/feed-" + std::to_string(i % 50) + ".txt", std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    std::thread watcher([&] {
      int highest = -1;
      int64_t position = -1;
      while (!stop) {
        std::string text;
        try {
          text = config_file();
        } catch (const std::exception&) {
          continue;
        }
        auto c = parse_config_text(text);
        if (!c || !c->display_name.starts_with("save ")) continue;
        const int n = std::stoi(c->display_name.substr(5));
        if (n < highest && backwards++ == 0) {
          seen_backwards =
              "after save " + std::to_string(highest) + " the file went back to save " + std::to_string(n);
        }
        highest = std::max(highest, n);
        if (c->last_seen_revision != position) {
          positions_moved += position >= 0;
          position = c->last_seen_revision;
        }
      }
    });
    // Saves go on until runs have recorded positions among them a few times (however slowly a
    // busy machine lets the runs go), and for a while at least, so that many saves meet runs.
    const auto at_least_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto enough = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now >= deadline || (now >= at_least_until && positions_moved >= 3);
    };
    for (int i = 0; !enough(); ++i) {
      AppConfig c = state_->config->copy();
      c.display_name = "save " + std::to_string(i);
      ASSERT_TRUE(handler_->call("save_config", json{{"cfg", json::parse(to_compact_json(c))}}.dump()).ok);
    }
    stop = true;
    feeder.join();
    watcher.join();
    loop.request_stop();
  }
  EXPECT_EQ(backwards.load(), 0) << seen_backwards;
  EXPECT_GE(positions_moved.load(), 3) << "the background runs recorded no positions among the saves";
  EXPECT_EQ(AppConfig::load(), state_->config->copy()) << config_file();
}

TEST_F(CommandRaces, BackgroundLoopBesideRunsStartedFromThePage) {
  login();
  for (int i = 0; i < 4; ++i) service_->put_file("company/s" + std::to_string(i) + ".txt", "s");
  service_->add_fault(
      {{"method", "GET"}, {"path_prefix", "/api/cloud/file"}, {"delay_ms", 30}, {"count", -1}});
  StderrCapture quiet;
  {
    SyncEnvironment env;
    env.base_url = service_->base_url();
    env.live_config = state_->config;
    std::jthread loop([&](std::stop_token stop) {
      run_forever(state_->progress, state_->config, env, stop, std::chrono::milliseconds(10));
    });
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      while (!stop) (void)handler_->call("sync_status");
    });
    for (int i = 0; i < 8; ++i) {
      testing::write_file(fs::path(folder_) / "company" / ("page-" + std::to_string(i) + ".txt"), "p");
      service_->put_file("company/service-" + std::to_string(i) + ".txt", "q");
      const auto r = handler_->call("run_sync_now");
      if (!r.ok) {
        EXPECT_EQ(r.message, "Sync läuft bereits.");
      }
      if (i == 4) {
        // The page saves settings too; the loop's next cycle picks them up.
        AppConfig c = state_->config->copy();
        c.display_name = "changed";
        EXPECT_TRUE(handler_->call("save_config", json{{"cfg", json::parse(to_compact_json(c))}}.dump()).ok);
      }
    }
    stop = true;
    poller.join();
    loop.request_stop();
  }
  EXPECT_EQ(state_->config->copy().display_name, "changed");
  EXPECT_EQ(AppConfig::load().display_name, "changed") << "no run wrote an older configuration back";
  expect_converges();
}

}  // namespace
}  // namespace orbitfolio::reliability
