#include "sync_engine/sync_root.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

namespace fs = std::filesystem;

// Every write and read of a run starts at the folder and follows no link on the way: a link
// (to the outside, or swapped in for a directory) makes the step fail instead of reaching
// through it.
TEST(SyncRoot, ReachesOnlyWhatLiesInsideWithoutFollowingLinks) {
  testing::TempHome home;
  const fs::path folder = home.path() / "Sync";
  const fs::path outside = home.path() / "outside";
  testing::write_file(folder / "company/a/file.txt", "inside");
  testing::write_file(outside / "file.txt", "outside");
  fs::create_directory_symlink(outside, folder / "company/link");
  fs::create_symlink(outside / "file.txt", folder / "company/a/to-outside.txt");
  auto root = SyncRoot::open(folder);
  ASSERT_TRUE(root) << root.error();

  const struct {
    const char* relative;
    bool readable;
  } reads[] = {
      {"company/a/file.txt", true},   {"company/link/file.txt", false}, {"company/a/to-outside.txt", false},
      {"company/a/missing", false},   {"company/a", false},  // a directory is no file
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.relative);
    auto reader = root->open_file(r.relative);
    EXPECT_EQ(static_cast<bool>(reader), r.readable) << (reader ? "" : reader.error());
  }

  EXPECT_FALSE(root->parent_of("company/link/new/x.txt", true)) << "a link on the way";
  EXPECT_FALSE(fs::exists(outside / "new")) << "nothing was made behind the link";
  EXPECT_TRUE(root->parent_of("company/b/c/x.txt", true));
  EXPECT_TRUE(fs::is_directory(folder / "company/b/c"));
  EXPECT_EQ(last_component("company/b/c/x.txt"), "x.txt");
}

}  // namespace
}  // namespace orbitfolio
