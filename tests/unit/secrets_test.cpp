#include "common/secrets.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orbitfolio {
namespace {

// Keys and names built from these must differ between installations and runs: a generator
// that repeats itself, or hands back fewer digits than asked, lets another user guess them.
TEST(RandomHex, GivesTheDigitsAskedForAndNeverTheSameTwice) {
  for (size_t digits : {1u, 16u, 31u, 64u}) {
    SCOPED_TRACE(digits);
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      const std::string text = random_hex(digits);
      ASSERT_EQ(text.size(), digits);
      EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
      seen.insert(text);
    }
    if (digits >= 16) {
      EXPECT_EQ(seen.size(), 100u);
    }
  }
}

}  // namespace
}  // namespace orbitfolio
