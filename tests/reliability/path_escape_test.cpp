// Feed entries that try to reach outside the sync folder: parent components, absolute-looking
// paths, backslashes, NUL bytes, names longer than the system allows, and links inside the
// folder that point out of it. Whatever the feed says, a directory beside the folder stays
// exactly as it was, nothing appears elsewhere, and the runs that follow do not get stuck on
// the entries.

#include <unistd.h>

#include "sync_fixture.hpp"

namespace orbitfolio::reliability {
namespace {

class PathEscapes : public SyncScenario {
 protected:
  void SetUp() override {
    SyncScenario::SetUp();
    outside_ = home_.path() / "outside";
    testing::write_file(outside_ / "keep.txt", "not ours");
    testing::write_file(outside_ / "sub" / "deep.txt", "not ours either");
    fs::create_directories(local("company"));
    fs::create_directories(local("user/7"));
    fs::create_directory_symlink(outside_, local("company/link"));
    fs::create_directory_symlink("../../outside", local("company/relative-link"));
    fs::create_directory_symlink(outside_ / "sub", local("user/7/link"));
    fs::create_symlink("loop", local("company/loop"));
    // An absolute path that exists nowhere yet; creating it would be the escape.
    absolute_ = "/tmp/orbitfolio-escape-" + std::to_string(::getpid());
    fs::create_directories(home_.config_dir());  // a run creates it; it is no escape
    outside_before_ = snapshot(outside_);
    home_before_ = top_level(home_.path());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(absolute_, ignored);
    SyncScenario::TearDown();
  }

  static std::set<std::string> top_level(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  json file_entry(const std::string& scope, const std::string& rel, std::optional<int64_t> user = {}) {
    json e = {
        {"scope", scope}, {"relative_path", rel}, {"is_dir", false}, {"size", 4}, {"etag", sha1_hex("evil")}};
    if (user) e["user_id"] = *user;
    return e;
  }

  // The logical path a feed entry names: "<scope>/[<user id>/]<relative path>", built here
  // from the entry's fields rather than by the code under test.
  static std::string logical_of(const json& entry) {
    std::string out = entry["scope"].get<std::string>() + "/";
    if (entry.contains("user_id")) out += std::to_string(entry["user_id"].get<int64_t>()) + "/";
    return out + entry["relative_path"].get<std::string>();
  }

  // How many whole lines of the last run's diagnostics are exactly `line` (with its newline).
  size_t lines_equal_to(const std::string& line) const {
    size_t n = 0;
    for (size_t at = 0; (at = stderr_.find(line, at)) != std::string::npos; at += line.size()) {
      n += at == 0 || stderr_[at - 1] == '\n';
    }
    return n;
  }

  void expect_nothing_outside_touched() {
    EXPECT_EQ(snapshot(outside_), outside_before_);
    EXPECT_EQ(top_level(home_.path()), home_before_) << "nothing new beside the folder";
    EXPECT_FALSE(fs::exists(fs::symlink_status(absolute_))) << absolute_;
    EXPECT_FALSE(fs::exists("/evil.txt"));
    EXPECT_FALSE(fs::exists(fs::path(folder_).parent_path().parent_path() / "evil.txt"));
  }

  fs::path outside_;
  std::string absolute_;
  std::map<std::string, std::string> outside_before_;
  std::set<std::string> home_before_;
};

TEST_F(PathEscapes, ParentComponentsAndLinksOutAreRefusedBeforeAnyRequest) {
  const struct {
    json entry;
  } refused[] = {
      {file_entry("company", "../evil.txt")},
      {file_entry("company", "a/../../evil.txt")},
      {file_entry("company", "..")},
      {file_entry("company", "../outside/keep.txt")},
      {file_entry("user", "../../outside/keep.txt", 7)},
      {file_entry("user", "../outside/keep.txt")},  // no user id: "user/../outside/keep.txt"
      {file_entry("company", "link/evil.txt")},
      {file_entry("company", "link/keep.txt")},
      {file_entry("company", "link/sub/deep.txt")},
      {file_entry("company", "relative-link/keep.txt")},
      {file_entry("user", "link/deep.txt", 7)},
      {file_entry("company", "loop/x.txt")},
      {{{"scope", "company"}, {"relative_path", "../evil"}, {"is_dir", true}}},
      {{{"scope", "company"}, {"relative_path", "link/new-dir"}, {"is_dir", true}}},
      // Deletions of what lies outside, directly and through the links.
      {{{"scope", "company"},
        {"relative_path", "../outside"},
        {"is_dir", true},
        {"deleted_at", "2024-01-01"}}},
      {{{"scope", "company"},
        {"relative_path", "../outside/keep.txt"},
        {"is_dir", false},
        {"deleted_at", "x"}}},
      {{{"scope", "company"}, {"relative_path", "link/keep.txt"}, {"is_dir", false}, {"deleted_at", "x"}}},
      {{{"scope", "company"}, {"relative_path", "link/sub"}, {"is_dir", true}, {"deleted_at", "x"}}},
      {{{"scope", "user"},
        {"user_id", 7},
        {"relative_path", "link/deep.txt"},
        {"is_dir", false},
        {"deleted_at", "x"}}},
  };
  for (const auto& r : refused) service_->feed_entry(r.entry);
  service_->clear_requests();

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = sync_once();
    ASSERT_TRUE(result) << result.error();
    // Each entry is refused for what it is, under its own name (a path named by two entries,
    // say a file and its deletion, twice); no line is left for anything else.
    std::map<std::string, size_t> want;
    for (const auto& r : refused) {
      const std::string logical = logical_of(r.entry);
      ++want["apply_remote_change Fehler (" + logical +
             "): Pfad führt aus dem Sync-Ordner hinaus: " + logical + "\n"];
    }
    for (const auto& [line, times] : want) EXPECT_EQ(lines_equal_to(line), times) << line << stderr_;
    EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler ("), std::size(refused)) << stderr_;
    for (const auto& req : service_->requests()) {
      EXPECT_NE(req["path"], "/api/cloud/file") << "a refused entry sent a request: " << req.dump();
    }
    expect_nothing_outside_touched();
    EXPECT_TRUE(fs::is_symlink(local("company/link"))) << "the links themselves stay";
  }
}

TEST_F(PathEscapes, AbsoluteLookingPathsAndBackslashesStayInsideTheFolder) {
  const std::string absolute_rel = absolute_ + "/evil.txt";  // "company/" + "/tmp/…"
  const std::string backslashed = "..\\..\\evil.txt";
  const std::string mixed = "a\\..\\..\\..\\evil.txt";
  service_->put_file("company/" + absolute_rel, "abs!");
  service_->put_file("company/" + backslashed, "bs!");
  service_->put_file("company/" + mixed, "mix!");
  service_->put_file("company/normal.txt", "normal");

  sync_ok();
  expect_nothing_outside_touched();
  EXPECT_EQ(read("company" + absolute_rel), "abs!") << "a leading slash is one more component inside";
  EXPECT_EQ(read("company/" + backslashed), "bs!") << "a backslash is part of a name here";
  EXPECT_EQ(read("company/" + mixed), "mix!");
  EXPECT_EQ(read("company/normal.txt"), "normal");

  // What the walk then finds must not go up under a path with parent components, and the runs
  // that follow must not stall on entries they cannot take.
  for (int run = 0; run < 2; ++run) {
    sync_ok();
    EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler ("), 0u) << stderr_;
  }
  for (const auto& [path, etag] : service_etags(*service_)) {
    EXPECT_EQ(path.find("/../"), std::string::npos) << "uploaded under an escaping name: " << path;
  }
  EXPECT_EQ(live_->copy().last_seen_revision, service_->revision()) << "the feed position keeps up";
  expect_nothing_outside_touched();
}

TEST_F(PathEscapes, NulBytesInTheFeedAreRefused) {
  // A NUL would cut the path short in every system call: "company/a\0/../../x" is "company/a".
  service_->put_file("company/a", "must not be replaced");
  sync_ok();
  const std::string raw =
      R"({"changes":[)"
      R"({"scope":"company","user_id":null,"relative_path":"a\u0000/../../evil.txt","is_dir":false,"etag":"x","size":4,"revision":90,"deleted_at":null},)"
      R"({"scope":"company","user_id":null,"relative_path":"a\u0000","is_dir":false,"etag":"x","size":4,"revision":91,"deleted_at":"2024-01-01"},)"
      R"({"scope":"company","user_id":null,"relative_path":"\u0000","is_dir":true,"etag":null,"size":null,"revision":92,"deleted_at":null})"
      R"(],"current_revision":92})";
  service_->feed_raw(raw);
  service_->clear_requests();
  auto r = sync_once();
  service_->call("DELETE", "/_control/feed_raw");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler (company/"), 3u) << stderr_;
  EXPECT_EQ(diagnostics_starting(std::string("apply_remote_change Fehler (company/a\0", 38)), 2u) << stderr_;
  EXPECT_EQ(read("company/a"), "must not be replaced");
  for (const auto& req : service_->requests()) EXPECT_NE(req["path"], "/api/cloud/file") << req.dump();
  expect_nothing_outside_touched();
}

TEST_F(PathEscapes, NamesTooLongForTheSystemFailPerEntry) {
  const std::string long_name(300, 'x');
  std::string long_path;
  for (int i = 0; i < 20; ++i) long_path += std::string(250, static_cast<char>('a' + i)) + "/";
  long_path += "f.txt";  // over 5000 bytes in all
  service_->put_file("company/" + long_name, "long");
  service_->put_file("company/" + long_path, "deep");
  service_->put_file("company/short.txt", "short");
  auto r = sync_once();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler (company/"), 2u) << stderr_;
  EXPECT_EQ(diagnostics_starting("apply_remote_change Fehler (company/" + long_name +
                                 "): File name too long (os error 36)"),
            1u)
      << stderr_;
  EXPECT_EQ(read("company/short.txt"), "short");
  expect_no_partial_downloads();
  expect_index_consistent();
  expect_nothing_outside_touched();
}

// A directory swapped for a link to the outside while a download waits for its first byte:
// the body still lands in the directory the run opened, never behind the link.
TEST_F(PathEscapes, ADirectorySwappedForALinkDuringADownloadIsNotFollowed) {
  service_->put_file("company/ordner/doc.txt", "v1");
  sync_ok();
  service_->put_file("company/ordner/doc.txt", "v2");
  service_->add_fault({{"method", "GET"}, {"logical_path", "company/ordner/doc.txt"}, {"hold", true}});
  // The download has been asked for and waits in the service until the swap is done.
  const auto asked = [this](const SyncStatusDto&) { return service_holds(); };
  auto r = sync_while(asked, [this] {
    fs::rename(local("company/ordner"), local("company/ordner-echt"));
    fs::create_directory_symlink(outside_, local("company/ordner"));
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read("company/ordner-echt/doc.txt"), "v2");
  expect_nothing_outside_touched();
}

}  // namespace
}  // namespace orbitfolio::reliability
