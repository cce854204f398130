#include "sync_engine/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// What a walk handed out: paths relative to the root, in order, and for each file the inode
// its stat gave.
struct Walked {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::map<std::string, ino_t> inodes;
  std::vector<std::string> all;
};

Walked walk_all(const fs::path& root, const std::string& skip_below = "") {
  Walked out;
  FolderWalk walk(root);
  while (auto entry = walk.next()) {
    EXPECT_EQ(entry->unreadable, 0) << entry->path;
    const std::string rel = entry->path.lexically_relative(root).generic_string();
    out.all.push_back(rel);
    if (entry->is_dir) {
      out.dirs.push_back(rel);
      if (rel == skip_below) walk.skip_children();
      continue;
    }
    out.files.push_back(rel);
    const auto stat = walk.stat_of_current();
    EXPECT_EQ(stat.error, 0) << rel;
    out.inodes[rel] = stat.st.st_ino;
  }
  return out;
}

class FolderWalkTest : public ::testing::Test {
 protected:
  void file(const std::string& rel) { testing::write_file(root / rel, rel); }
  TempHome home;
  fs::path root = home.path() / "tree";
};

// Names whose order by name is not the byte order of their full paths: '-' and '.' sort
// before '/', '0' after it.
TEST_F(FolderWalkTest, FilesComeInTheByteOrderOfTheirPathsEachOnce) {
  for (const char* rel : {"a.txt", "a/b", "a/b.c/d", "a/b-c", "a/bc", "a-b", "a0", "a b", "A", "\xc3\xa9",
                          "z/y/x/w", "z/y.txt", "z/y-", "e/.hidden"}) {
    file(rel);
  }
  fs::create_directories(root / "empty");
  fs::create_directory_symlink("a", root / "link-to-a");  // an entry, never descended into
  fs::create_symlink("a.txt", root / "a.link");
  // Enough files in enough directories that the helper's stats run ahead across listings.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 40; ++f) file("many/" + std::to_string(d) + "/" + std::to_string(f));
  }

  const Walked walked = walk_all(root);
  auto sorted = walked.files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(walked.files, sorted) << "files out of byte order";
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a file met twice";
  EXPECT_EQ(walked.files.size(), 14u + 2u + 12u * 40u);
  EXPECT_EQ(std::count(walked.files.begin(), walked.files.end(), "link-to-a"), 1);
  EXPECT_EQ(std::count_if(walked.all.begin(), walked.all.end(),
                          [](const std::string& p) { return p.starts_with("link-to-a/"); }),
            0);
  // Each directory before what it holds.
  for (const auto& path : walked.all) {
    const auto at = std::find(walked.all.begin(), walked.all.end(), path);
    for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const auto dir_at = std::find(walked.all.begin(), walked.all.end(), dir.generic_string());
      EXPECT_LT(dir_at, at) << dir << " after " << path;
    }
  }
  // The stat given for each file is that file's, whichever thread took it.
  for (const auto& [rel, inode] : walked.inodes) {
    struct stat st {};
    ASSERT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(inode, st.st_ino) << rel;
  }
}

TEST_F(FolderWalkTest, SkippedDirectoriesAreNotListed) {
  for (const char* rel : {"a/1", "a/b/2", "a-3", "b/4"}) file(rel);
  const Walked walked = walk_all(root, "a");
  EXPECT_EQ(walked.all, (std::vector<std::string>{"a-3", "a", "b", "b/4"}));
}

// A file gone between the listing and its stat is no error of the walk: its stat says so,
// unless the helper took it before it went.
TEST_F(FolderWalkTest, AFileGoneSinceTheListingHasAFailedStat) {
  for (const char* rel : {"d/1", "d/2", "d/3"}) file(rel);
  FolderWalk walk(root);
  std::map<std::string, FolderWalk::Stat> seen;
  while (auto entry = walk.next()) {
    if (entry->is_dir) continue;
    if (entry->path.filename() == "1") fs::remove(root / "d/3");
    seen[entry->path.filename().string()] = walk.stat_of_current();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["1"].error, 0);
  EXPECT_EQ(seen["2"].error, 0);
  EXPECT_TRUE(seen["3"].error == ENOENT || (seen["3"].error == 0 && seen["3"].ahead));
}

}  // namespace
}  // namespace orbitfolio
