// Faults the reliability tests and the fuzzers found, pinned at the smallest level that shows
// them.

#include <gtest/gtest.h>

#include "sync_engine/paths.hpp"

namespace orbitfolio {
namespace {

// A file named with backslashes (which a feed entry can create, since "\" is an ordinary
// character in a name here) was taken for "company/../../evil.txt" by the walk and went up
// under that name; its own feed entry then failed in every later run, so the feed position
// never advanced again. Found by fuzz_paths ("what the walk uploads maps back into the folder").
TEST(WalkedNamesWithBackslashes, NeverBecomeParentComponents) {
  const struct {
    const char* walked;
    std::optional<std::string> logical;
  } cases[] = {
      {"/s/company/..\\..\\evil.txt", std::nullopt},
      {"/s/company/a\\..\\..\\..\\evil.txt", std::nullopt},
      {"/s/company/..\\", std::nullopt},
      {"/s/user/7/x\\..", std::nullopt},
      {"/s/company/a\\b.txt", "company/a/b.txt"},  // an ordinary backslash name still maps
      {"/s/company/..x\\y..", "company/..x/y.."},  // dots inside a name are no parent component
      {"/s/company/.\\a", "company/./a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walked);
    const auto got = logical_path_of_local(c.walked, "/s");
    ASSERT_EQ(got.has_value(), c.logical.has_value()) << (got ? got->logical : "");
    if (got) {
      EXPECT_EQ(got->logical, *c.logical);
      EXPECT_TRUE(local_path("/s", got->logical)) << "what goes up can come back down";
    }
  }
}

}  // namespace
}  // namespace orbitfolio
