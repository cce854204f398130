/*
 * Checks the readers for the login reply and the change feed, from small literal bodies up to a
 * generated feed of a million entries. parse_changes_response returns the entries in a list,
 * whereas read_changes hands each one to a callback as it is read and returns just a summary. Both
 * refuse malformed bodies, but with the callback earlier entries have already been delivered by
 * then. GeneratedFeed supplies the large body piece by piece, so that the memory measured is the
 * reader's.
 */
#include "api_client/wire.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace orbitfolio {
namespace {

TEST(LoginResponseReader, AcceptsOptionalKeysAndRejectsBadBodies) {
  // Unknown keys are ignored, and absent optional ones leave their defaults: 0 for the user and
  // empty names.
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
  // A key that is absent, as here, reads the same as the explicit null of user_id above.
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
          R"({"changes":[],"current_revision":1,"changes":[]})",
          R"({"changes":[{"scope":"c","scope":"d","relative_path":"a","is_dir":false,"revision":1}],"current_revision":1})",
          R"({"changes":[],"current_revision":1,"x":{"k":1,"k":2}})",  // duplicates count anywhere
          R"({"changes":[],"current_revision":9223372036854775808})",
          R"({"changes":[{"scope":"c","relative_path":"a","is_dir":false,"revision":1.0}],"current_revision":1})",
          R"({"changes":[],"current_revision":1} {})",
          R"([])",
      }) {
    // The first row lacks its revision. 9223372036854775808 is one more than a signed 64-bit
    // integer holds, 1.0 is refused though it is whole, and a second document after the first
    // spoils the body.
    EXPECT_FALSE(parse_changes_response(bad)) << bad;
  }
}

TEST(ChangesResponseReader, UnknownKeysMayHoldAnythingWithinTheDepthBound) {
  const auto nested = [](size_t depth) {
    return R"({"changes":[],"current_revision":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto fine = read_changes(R"({"extra":{"a":[1,{"b":null}]},"changes":[{"scope":"c","relative_path":"a",)"
                           R"("is_dir":false,"revision":1,"future":{"x":[true]}}],"current_revision":1})",
                           nullptr);
  ASSERT_TRUE(fine) << fine.error();
  // Without a callback the entries are still checked and counted, just not handed out.
  EXPECT_EQ(fine->entries, 1u);
  // The object around the arrays takes up depth of its own, so the arrays alone must stay below
  // the bound.
  EXPECT_TRUE(read_changes(nested(kMaxFeedDepth - 2), nullptr));
  // A hostile body nested without end costs neither memory nor time per level.
  EXPECT_FALSE(read_changes(nested(100'000), nullptr));
}

TEST(ChangesResponseReader, EntriesArriveAsTheyAreReadAndReadingMayStop) {
  const std::string body = R"({"changes":[)"
                           R"({"scope":"c","relative_path":"a","is_dir":false,"revision":1},)"
                           R"({"scope":"c","relative_path":"b","is_dir":false,"revision":2},)"
                           R"({"scope":"c","relative_path":"c","is_dir":false,"revision":3}],"current_revision":3})";
  std::vector<std::string> seen;
  auto summary = read_changes(body, [&](ChangeEntry&& e) {
    seen.push_back(e.relative_path);
    // Returns false at the second entry, so "c" is never delivered. Stopping early still counts as
    // success.
    return seen.size() < 2;
  });
  ASSERT_TRUE(summary);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // A body that breaks off after its first entries still hands those over before it fails.
  seen.clear();
  // Half of the body ends inside the second entry, so only the first is complete when the input
  // runs out.
  EXPECT_FALSE(read_changes(body.substr(0, body.size() / 2), [&](ChangeEntry&& e) {
    seen.push_back(e.relative_path);
    return true;
  }));
  EXPECT_FALSE(seen.empty());
}

// Produces a feed of `count` entries as it is read, so that the test itself holds no body.
class GeneratedFeed : public std::streambuf {
 public:
  explicit GeneratedFeed(uint64_t count) : count_(count) {}

 protected:
  // Called whenever the reader has used up the current piece. It refills the one buffer, so
  // earlier text is gone by then, and returns the first character without consuming it.
  int_type underflow() override {
    chunk_.clear();
    if (next_ == 0) chunk_ = R"({"changes":[)";
    for (int i = 0; i < 256 && next_ < count_; ++i, ++next_) {
      // The comma goes before an entry, not after it, so a list split across pieces needs no
      // special case: the second piece simply starts with one.
      if (next_ > 0) chunk_ += ",";
      chunk_ += R"({"scope":"company","user_id":null,"relative_path":"Projekte/Ordner )" + std::to_string(next_ / 100) +
                "/Datei " + std::to_string(next_) +
                R"(.txt","is_dir":false,"etag":"da39a3ee5e6b4b0d3255bfef95601890afd80709","size":4096,"revision":)" +
                std::to_string(next_ + 1) + "}";
    }
    // The closing text may share a piece with the last entries. A million entries make 3906 pieces
    // of 256 and a final one of 64 that also closes the feed. The flag then leaves the next piece
    // empty, which signals the end.
    if (next_ == count_ && !ended_) {
      chunk_ += R"(],"current_revision":)" + std::to_string(count_) + "}";
      ended_ = true;
    }
    if (chunk_.empty()) return traits_type::eof();
    // Must come after the last append, since growing the string can move its storage and leave
    // these pointers dangling.
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  uint64_t count_;
  uint64_t next_ = 0;
  bool ended_ = false;
  std::string chunk_;
};

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is the highest resident size so far in KiB. It never falls, so a difference of
  // two readings shows only growth beyond the earlier peak.
  return usage.ru_maxrss;
}

TEST(ChangesResponseReader, AMillionEntriesAreReadInConstantMemory) {
  constexpr uint64_t kEntries = 1'000'000;
  GeneratedFeed generated(kEntries);
  std::istream body(&generated);
  [[maybe_unused]] const long before = peak_rss_kib();
  uint64_t seen = 0;
  int64_t last_revision = 0;
  // Keeps two numbers and lets each entry go; storing entries here would defeat the measurement
  // below.
  auto summary = read_changes(body, [&](ChangeEntry&& e) {
    ++seen;
    last_revision = e.revision;
    return true;
  });
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->entries, kEntries);
  EXPECT_EQ(summary->current_revision, static_cast<int64_t>(kEntries));
  EXPECT_EQ(seen, kEntries);
  // The generator gives entry n the revision n + 1, so the last revision equals the number of
  // entries.
  EXPECT_EQ(last_revision, static_cast<int64_t>(kEntries));
#if !defined(__SANITIZE_ADDRESS__)
  // The body is ~190 MB; its entries held at once would be several hundred MB more. (Under
  // AddressSanitizer freed memory sits in quarantine, so the peak says nothing there.)
  EXPECT_LT(peak_rss_kib() - before, 16 * 1024) << "peak RSS grew by more than 16 MiB";
#endif
}

}  // namespace
}  // namespace orbitfolio
