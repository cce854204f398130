#include "api_client/wire.hpp"

#include <gtest/gtest.h>

namespace orbitfolio {
namespace {

TEST(LoginResponseReader, AcceptsOptionalKeysAndRejectsBadBodies) {
  auto minimal = parse_login_response(R"({"token":"t","customer_id":9,"extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->token, "t");
  EXPECT_EQ(minimal->customer_id, 9u);
  EXPECT_EQ(minimal->user_id, 0);
  EXPECT_EQ(minimal->display_name, "");
  EXPECT_EQ(minimal->customer_name, "");

  for (const char* bad : {
           R"({"customer_id":9})",                                  // no token
           R"({"token":"t"})",                                      // no customer
           R"({"token":"t","customer_id":-9})",                     // negative customer
           R"({"token":"t","customer_id":9.5})",                    // fraction
           R"({"token":"t","customer_id":9,"display_name":null})",  // null never allowed
           R"({"token":"t","token":"u","customer_id":9})",          // duplicate
           R"({"token":"t","customer_id":9,"user_id":"1"})",
           R"("text")",
           "",
       }) {
    EXPECT_FALSE(parse_login_response(bad)) << bad;
  }
}

TEST(ChangesResponseReader, ReadsEntriesWithNullableFields) {
  auto feed = parse_changes_response(R"({"changes":[
      {"scope":"user","user_id":null,"relative_path":"a","is_dir":false,"revision":3},
      {"scope":"company","user_id":5,"relative_path":"b","is_dir":true,"etag":"e","size":10,
       "revision":4,"deleted_at":""}],"current_revision":4})");
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->changes.size(), 2u);
  EXPECT_FALSE(feed->changes[0].user_id);
  EXPECT_FALSE(feed->changes[0].size);
  EXPECT_FALSE(feed->changes[0].deleted_at);
  EXPECT_EQ(feed->changes[1].deleted_at, "");  // an empty text still marks a deletion
  EXPECT_EQ(feed->changes[1].size, 10);
  EXPECT_EQ(feed->current_revision, 4);
}

TEST(ChangesResponseReader, OneBadEntrySpoilsTheWholeFeed) {
  for (
      const char* bad : {
          R"({"changes":[{"scope":"c","relative_path":"a","is_dir":false}],"current_revision":1})",
          R"({"changes":[{"scope":null,"relative_path":"a","is_dir":false,"revision":1}],"current_revision":1})",
          R"({"changes":[{"scope":"c","relative_path":"a","is_dir":0,"revision":1}],"current_revision":1})",
          R"({"changes":[],"current_revision":null})",
          R"({"changes":{},"current_revision":1})",
          R"({"current_revision":1})",
      }) {
    EXPECT_FALSE(parse_changes_response(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbitfolio
