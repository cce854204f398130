#include "common/fs_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a library that opens the file afterwards (SQLite) finds: a private file, whatever the
// umask and whatever mode an older version left.
TEST(PrivateFiles, EnsurePrivateFileCreatesOrTightensAndNeverFollowsALink) {
  TempHome dir;
  const mode_t old = ::umask(0);
  const auto fresh = dir.path() / "fresh.db";
  ASSERT_TRUE(ensure_private_file(fresh));
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(read_file(fresh), "");

  const auto existing = dir.path() / "existing.db";
  write_file(existing, "rows");
  ASSERT_EQ(::chmod(existing.c_str(), 0664), 0);
  ASSERT_TRUE(ensure_private_file(existing));
  EXPECT_EQ(mode_of(existing), 0600u);
  EXPECT_EQ(read_file(existing), "rows");

  const auto target = dir.path() / "elsewhere";
  write_file(target, "not ours");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, dir.path() / "link.db");
  auto linked = ensure_private_file(dir.path() / "link.db");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(mode_of(target), 0644u);
  ::umask(old);
}

TEST(PrivateFiles, PrivateDirectoryIsMadeOnlyWhenMissing) {
  TempHome dir;
  const mode_t old = ::umask(0);
  const auto made = dir.path() / "a" / "b";
  ASSERT_TRUE(create_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(made.parent_path()), 0777u) << "parents as the umask says";
  ASSERT_EQ(::chmod(made.c_str(), 0750), 0);
  ASSERT_TRUE(create_private_dir(made));
  EXPECT_EQ(mode_of(made), 0750u) << "an existing directory is tightened at start, not here";
  ::umask(old);
}

TEST(PrivateFiles, MakePrivateAnswersWhatItChanged) {
  TempHome dir;
  const auto file = dir.path() / "f";
  write_file(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0754), 0);
  auto first = make_private(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<mode_t>(0754));
  EXPECT_EQ(mode_of(file), 0700u);
  auto second = make_private(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "nothing left to take";
  auto missing = make_private(dir.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A writer killed between creating its temporary file and the rename leaves it beside the
// target; the next write of that target removes it, but never one whose writer still runs.
TEST(AtomicWrite, TemporariesOfWritersThatNoLongerRunAreRemoved) {
  TempHome dir;
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string running = std::to_string(::getppid());
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {"marker.tmp-" + dead + "-0", false},
      {"marker.tmp-" + dead + "-17", false},
      {"marker.tmp-" + running + "-0", true},  // its writer may be about to rename it
      {"marker.tmp-" + dead, true},            // not a name the writer makes
      {"marker.tmp-x" + dead + "-0", true},
      {"other.tmp-" + dead + "-0", true},  // another target's
      {"marker.tmp-" + dead + "-0.txt", true},
  };
  for (const auto& c : cases) write_file(dir.path() / c.name, "left over");

  ASSERT_TRUE(write_file_atomically(dir.path() / "marker", "new"));
  EXPECT_EQ(read_file(dir.path() / "marker"), "new");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), c.stays) << c.name;
}

}  // namespace
}  // namespace orbitfolio
