/*
 * Pins down where the configuration lives, how it is written and read, and who may access it,
 * using real files below a temporary HOME. The text form is compared byte for byte, then taken
 * through save and load, then replaced by malformed input that must fall back to defaults. The
 * permission tests set loose modes by hand, call AppConfig::load and compare the resulting modes
 * with the messages caught on stderr. Environment, umask and working directory belong to the whole
 * process, so a test that changes them puts them back.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>

#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The negative revision makes the write and round-trip tests cover a signed value.
AppConfig signed_in_config() {
  AppConfig c;
  c.customer_id = 4711;
  c.username = "anna@example.com";
  c.local_folder = "/home/anna/Orbitfolio-Cloud";
  c.sync_company = true;
  c.sync_user = true;
  c.last_seen_revision = -3;
  c.display_name = "Anna";
  c.customer_name = "Beispiel GmbH";
  return c;
}

TEST(ConfigDirectory, FollowsHomeThenAppdataThenWorkingDirectory) {
  TempHome guard;  // restores HOME and APPDATA afterwards
  // HOME wins even when APPDATA is set, and its trailing slash is not doubled. APPDATA is used
  // without a .config level, and with neither variable the result is the working directory.
  const struct {
    const char* home;
    const char* appdata;
    const char* want;
  } cases[] = {
      {"/home/u", nullptr, "/home/u/.config/orbitfolio-cloud-sync"},
      {"/home/u/", "/x", "/home/u/.config/orbitfolio-cloud-sync"},
      {"", "/x", ".config/orbitfolio-cloud-sync"},  // set but empty still counts as set
      {nullptr, "/appdata", "/appdata/orbitfolio-cloud-sync"},
      {nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.appdata ? ::setenv("APPDATA", c.appdata, 1) : ::unsetenv("APPDATA");
    EXPECT_EQ(dirs_path().string(), c.want);
  }
}

TEST(ConfigFile, WrittenFormIsExact) {
  AppConfig c = signed_in_config();
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the e
  // would be read as part of \x01.
  c.username =
      "a\"b\\c\nd\x01"
      "e\xc3\xbc\t";
  EXPECT_EQ(to_file_text(c),
            "{\n"
            "  \"customer_id\": 4711,\n"
            "  \"username\": \"a\\\"b\\\\c\\nd\\u0001e\xc3\xbc\\t\",\n"
            "  \"local_folder\": \"/home/anna/Orbitfolio-Cloud\",\n"
            "  \"sync_company\": true,\n"
            "  \"sync_user\": true,\n"
            "  \"last_seen_revision\": -3,\n"
            "  \"display_name\": \"Anna\",\n"
            "  \"customer_name\": \"Beispiel GmbH\"\n"
            "}");
}

TEST(ConfigFile, SaveThenLoadRoundTrips) {
  TempHome home;
  // Both rounds share one home, so the second save also has to replace an existing file.
  for (const AppConfig& c : {AppConfig{}, signed_in_config()}) {
    ASSERT_TRUE(c.save());
    EXPECT_EQ(AppConfig::load(), c);
  }
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.config_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The account, the folder and every synced name are the user's alone, whatever the umask.
TEST(ConfigFile, DirectoryAndFileArePrivateWhateverTheUmask) {
  // With mask 000 nothing is stripped at creation, so the private modes have to come from save
  // itself.
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE(mask);
    TempHome home;
    const mode_t old = ::umask(mask);
    ASSERT_TRUE(AppConfig{}.save());
    ::umask(old);
    EXPECT_EQ(mode_of(home.config_dir()), 0700u);
    EXPECT_EQ(mode_of(home.config_dir() / "config.json"), 0600u);
    // Mask 022 gives 0755 here and mask 000 gives 0777: only the innermost directory is made
    // private.
    EXPECT_EQ(mode_of(home.config_dir().parent_path()), 0777u & ~mask) << "parents are ordinary";
  }
}

// The directory starts at 0755, so others can enter it and the loose file modes matter; that is
// why the files are reported as well as the directory.
TEST(ConfigDirectory, StartTightensWhatOthersCouldReachAndSaysSo) {
  TempHome home;
  const auto dir = home.config_dir();
  const auto outside = home.path() / "outside.txt";
  write_file(outside, "not ours");
  write_file(dir / "config.json", "{}");
  write_file(dir / "cache_index.db", "");
  write_file(dir / "sync.lock", "");
  std::filesystem::create_symlink(outside, dir / "link");
  const struct {
    const char* name;
    mode_t mode;
  } files[] = {{"config.json", 0644}, {"cache_index.db", 0640}, {"sync.lock", 0666}};
  // Modes are set explicitly because those left by write_file depend on the umask of the test run.
  for (const auto& f : files) ASSERT_EQ(::chmod((dir / f.name).c_str(), f.mode), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

  testing::StderrCapture err;
  (void)AppConfig::load();
  (void)AppConfig::load();  // nothing left to say the second time
  const std::string text = err.text();

  EXPECT_EQ(mode_of(dir), 0700u);
  for (const auto& f : files) EXPECT_EQ(mode_of(dir / f.name), 0600u) << f.name;
  EXPECT_EQ(mode_of(outside), 0644u) << "a link is never followed";
  EXPECT_NE(text.find("Zugriffsrechte verschärft (0755 → 0700): " + dir.string() + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Zugriffsrechte verschärft (0644 → 0600): " + (dir / "config.json").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Zugriffsrechte verschärft (0666 → 0600): " + (dir / "sync.lock").string() + "\n"),
            std::string::npos)
      << text;
  // One line for the directory and one for each of the three files, including cache_index.db at
  // 0640, whose text is not compared above. A repeat by the second load would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

// Counterpart to the test above: the file is just as loose, but the directory is already 0700, so
// the mode is corrected without a message.
TEST(ConfigDirectory, FilesInAPrivateDirectoryAreTightenedQuietly) {
  TempHome home;
  write_file(home.config_dir() / "cache_index.db", "");
  ASSERT_EQ(::chmod((home.config_dir() / "cache_index.db").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.config_dir().c_str(), 0700), 0);
  testing::StderrCapture err;
  (void)AppConfig::load();
  EXPECT_EQ(mode_of(home.config_dir() / "cache_index.db"), 0600u);
  EXPECT_EQ(err.text(), "") << "others could never reach the file";
}

// With both variables unset the configuration directory is ".", which may hold unrelated files.
// Only config.json may change there; the directory keeps 0755 and other.txt keeps 0644.
TEST(ConfigDirectory, WorkingDirectoryIsNotOursToClose) {
  TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("APPDATA");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  write_file(home.path() / "config.json", "{}");
  write_file(home.path() / "other.txt", "");
  ASSERT_EQ(::chmod((home.path() / "config.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home.path() / "other.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  testing::StderrCapture err;
  (void)AppConfig::load();
  // Restored before the checks, and before TempHome removes the directory the process was standing
  // in.
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(mode_of(home.path()), 0755u);
  EXPECT_EQ(mode_of(home.path() / "other.txt"), 0644u);
  EXPECT_EQ(mode_of(home.path() / "config.json"), 0600u);
  EXPECT_EQ(err.text(), "Zugriffsrechte verschärft (0644 → 0600): ./config.json\n");
}

TEST(ConfigFile, SaveFailureReadsAsOsError) {
  TempHome home;
  // A directory in the file's place makes the final rename fail, even for root.
  std::filesystem::create_directories(home.config_dir() / "config.json" / "x");
  auto saved = signed_in_config().save();
  ASSERT_FALSE(saved);
  // 21 is EISDIR on Linux, which rename reports when a plain file would replace a directory.
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
}

TEST(ConfigFile, LoadReadsOrFallsBackToDefaults) {
  AppConfig read_defaults;  // absent keys in an existing file: both switches on
  read_defaults.sync_company = true;
  read_defaults.sync_user = true;
  AppConfig with_extra = read_defaults;
  with_extra.customer_id = 5;
  // A single bad value discards the whole file: the result is AppConfig{} with both switches off,
  // not read_defaults. 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63, each one past
  // the largest unsigned or signed 64-bit number. A repeated key is refused even when both values
  // agree.
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    AppConfig want;
  } cases[] = {
      {"no file", nullptr, AppConfig{}},
      {"empty object", "{}", read_defaults},
      {"whitespace around", " \n{}\n ", read_defaults},
      {"extra key ignored", R"({"customer_id":5,"theme":"dark"})", with_extra},
      {"negative customer", R"({"customer_id":-1})", AppConfig{}},
      {"fractional customer", R"({"customer_id":1.0})", AppConfig{}},
      {"customer too large", R"({"customer_id":18446744073709551616})", AppConfig{}},
      {"revision too large", R"({"last_seen_revision":9223372036854775808})", AppConfig{}},
      {"string number", R"({"customer_id":"5"})", AppConfig{}},
      {"null text", R"({"username":null})", AppConfig{}},
      {"bool as number", R"({"sync_user":1})", AppConfig{}},
      {"duplicate key", R"({"customer_id":5,"customer_id":5})", AppConfig{}},
      {"trailing comma", R"({"customer_id":5,})", AppConfig{}},
      {"text after object", R"({} x)", AppConfig{}},
      {"not an object", "[]", AppConfig{}},
      {"invalid utf-8", "{\"username\":\"\xff\"}", AppConfig{}},
      {"empty file", "", AppConfig{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per case keeps one case's config.json from being seen by the next.
    TempHome home;
    const auto file = home.config_dir() / "config.json";
    if (c.text) write_file(file, c.text);
    EXPECT_EQ(AppConfig::load(), c.want);
    if (c.text) {
      // Holds for rejected text too, so a damaged file is not overwritten with defaults.
      EXPECT_EQ(read_file(file), c.text) << "load must leave the file untouched";
    }
  }
}

// Nothing has created the directory beforehand, so load alone must do it, even with no file to
// read.
TEST(ConfigFile, LoadCreatesTheDirectory) {
  TempHome home;
  EXPECT_EQ(AppConfig::load(), AppConfig{});
  EXPECT_TRUE(std::filesystem::is_directory(home.config_dir()));
}

// Each copy lacks exactly one of the three fields, so a check that forgot one of them would fail
// here.
TEST(ConfigRecord, SignedInNeedsCustomerAccountAndFolder) {
  AppConfig c = signed_in_config();
  EXPECT_TRUE(c.is_signed_in());
  AppConfig no_customer = c;
  no_customer.customer_id = 0;
  AppConfig no_user = c;
  no_user.username.clear();
  AppConfig no_folder = c;
  no_folder.local_folder.clear();
  for (const auto& incomplete : {no_customer, no_user, no_folder}) EXPECT_FALSE(incomplete.is_signed_in());
}

// Default values are written out, not omitted, and the keys keep the order of the file form,
// without its spaces and line breaks.
TEST(ConfigRecord, PageFormIsCompactInDeclaredOrder) {
  EXPECT_EQ(to_compact_json(AppConfig{}),
            R"({"customer_id":0,"username":"","local_folder":"","sync_company":false,)"
            R"("sync_user":false,"last_seen_revision":0,"display_name":"","customer_name":""})");
}

}  // namespace
}  // namespace orbitfolio
