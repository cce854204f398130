/*
 * Checks the strict JSON layer: the parser refuses repeated keys, JsonFields reads typed values
 * without converting them, and json_quote writes text back out. The readers report success
 * separately from the value, which goes into a variable the caller passes in.
 */
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

namespace orbitfolio {
namespace {

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict_json(R"({"x":[{"b":1,"b":1}]})"));
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_strict_json(R"([{"b":1},{"b":2}])"));
  EXPECT_TRUE(parse_strict_json(R"({"a":{"a":1}})"));
}

TEST(StrictJson, IntegerReadersRefuseConversions) {
  const auto doc = *parse_strict_json(
      R"({"neg":-1,"big":18446744073709551615,"i64max":9223372036854775807,"frac":2.0,"str":"3","nul":null})");
  const JsonFields f(doc);
  const struct {
    const char* key;
    // Range decides as well as type: 18446744073709551615 fits only the unsigned reader, -1 only
    // the signed one. 2.0 is refused by both although its value is whole.
    bool u64_ok;
    bool i64_ok;
  } cases[] = {
      {"neg", false, true},   {"big", true, false},  {"i64max", true, true},
      {"frac", false, false}, {"str", false, false}, {"nul", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    uint64_t u = 0;
    int64_t i = 0;
    EXPECT_EQ(static_cast<bool>(f.optional(c.key, u)), c.u64_ok);
    EXPECT_EQ(static_cast<bool>(f.optional(c.key, i)), c.i64_ok);
  }
}

TEST(StrictJson, AbsentLeavesDefaultNullableTakesNull) {
  const auto doc = *parse_strict_json(R"({"n":null,"s":"x"})");
  const JsonFields f(doc);
  std::string text = "kept";
  ASSERT_TRUE(f.optional("missing", text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(f.required("missing", text));
  // Starts out filled, to show that a null clears the value instead of leaving it as an absent key
  // would.
  std::optional<std::string> maybe = "old";
  ASSERT_TRUE(f.nullable("n", maybe));
  EXPECT_FALSE(maybe);
  ASSERT_TRUE(f.nullable("s", maybe));
  EXPECT_EQ(maybe, "x");
}

TEST(StrictJson, QuoteEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_quote("a\"\\\b\f\n\r\t\x1f/\x7f\xc3\xa4"),
            "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u001f/\x7f\xc3\xa4\"");
}

}  // namespace
}  // namespace orbitfolio
