/*
 * Checks the path mapping in both directions: a change entry to its logical path, a logical path
 * to a place under the sync folder, and a walked file back to its logical path. The mapping tests
 * are plain tables that touch no disk, and an empty optional stands for a refused path. The
 * hashing test works on real files in a temporary directory, and the last test covers the UTF-8
 * check.
 */
#include "sync_engine/paths.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

// Sets just the three fields the mapping cases vary; the others stay as ChangeEntry initialises
// them.
ChangeEntry entry(const char* scope, std::optional<int64_t> user, const char* rel) {
  ChangeEntry e;
  e.scope = scope;
  e.user_id = user;
  e.relative_path = rel;
  return e;
}

TEST(LogicalPath, MapsEveryScopeAndPath) {
  const struct {
    const char* scope;
    std::optional<int64_t> user;
    const char* rel;
    const char* want;
  } cases[] = {
      {"user", 7, "a/b.txt", "user/7/a/b.txt"}, {"user", 7, "", "user/7"},
      {"user", -2, "x", "user/-2/x"},           {"user", std::nullopt, "x.txt", "user/x.txt"},
      {"user", std::nullopt, "", "user/"},      {"User", 7, "a", "company/a"},  // scope is case-sensitive
      {"users", 7, "a", "company/a"},           {"", std::nullopt, "docs/a.txt", "company/docs/a.txt"},
      {"company", std::nullopt, "", "company"}, {"company", std::nullopt, "/a.txt", "company//a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Any scope other than exactly "user" lands under company, including "User" and the empty one.
    // A user entry without an id loses that segment, so "x.txt" becomes "user/x.txt". Slashes are
    // not tidied up: "/a.txt" gives "company//a.txt".
    EXPECT_EQ(logical_path(entry(c.scope, c.user, c.rel)), c.want);
  }
}

TEST(LocalPath, JoinsOrRefusesEscapes) {
  const struct {
    const char* folder;
    // A std::string, because one row holds a NUL: the explicit length of 12 keeps the "/x" behind
    // it, where a plain literal would end after "company/a".
    std::string logical;
    // Refusal goes by component, not by where the path would end up: "company/../x" would still
    // lie inside /s and is refused all the same. Names that merely contain dots, such as "..b",
    // "b.." and "...", are ordinary.
    std::optional<std::string> want;
  } cases[] = {
      {"/home/u/Sync", "company/a.txt", "/home/u/Sync/company/a.txt"},
      {"/home/u/Sync/", "company/a.txt", "/home/u/Sync/company/a.txt"},
      {"rel", "user/7/x", "rel/user/7/x"},
      {"/s", "company/../x", std::nullopt},
      {"/s", "company/a/../../x", std::nullopt},
      {"/s", "company/..", std::nullopt},
      {"/s", "company/a/..b/c", "/s/company/a/..b/c"},
      {"/s", "company/a/b..", "/s/company/a/b.."},
      {"/s", "company/a/.../c", "/s/company/a/.../c"},
      {"/s", std::string("company/a\0/x", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    const auto got = local_path(c.folder, c.logical);
    // Has to be an ASSERT: with both sides known to agree, the dereference of c.want below cannot
    // hit an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.want);
    }
  }
}

TEST(LocalFileLogicalPath, ClassifiesWalkedFiles) {
  const struct {
    const char* folder;
    const char* walked;
    std::optional<std::string> logical;
    // True only for something below company/ or user/. The bare "company" and "companyX/a.txt"
    // have a logical path but lie outside the area, so callers need both answers.
    bool in_area;
  } cases[] = {
      {"/s", "/s/company/a.txt", "company/a.txt", true},
      {"/s/", "/s/user/7/b", "user/7/b", true},
      {"/s", "/s/README.txt", "README.txt", false},
      {"/s", "/s/companyX/a.txt", "companyX/a.txt", false},
      {"/s", "/s/company", "company", false},
      {"/s", "/s/company\\x.txt", "company/x.txt", true},  // backslash in a name
      {"/s", "/s/company\\..\\..\\x", std::nullopt, false},  // backslashes must not climb out
      {"/s", "/other/company/a", std::nullopt, false},
      {"/s", "/s/company/\xff.txt", std::nullopt, false},  // not UTF-8
      // Spelled otherwise than the walk spells them: the same as component by component.
      {"/s", "/s//company/a", "company/a", true},
      {"/s", "/s/company//a", "company/a", true},
      {"/s", "/s/./company/a", "./company/a", false},
      {"/s", "/sx/company/a", std::nullopt, false},
      {"/s/./", "/s/company/a", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walked);
    // Backslashes in a file name count as separators here, so the single name "company\x.txt" maps
    // to "company/x.txt". That is why a name containing "\..\" must be refused as a climb.
    const auto got = logical_path_of_local(c.walked, c.folder);
    ASSERT_EQ(got.has_value(), c.logical.has_value());
    if (!got) continue;
    EXPECT_EQ(got->logical, *c.logical);
    EXPECT_EQ(got->in_area, c.in_area);
  }
}

TEST(FileSha1, HashesContentOrReportsTheReadError) {
  testing::TempHome dir;
  const auto empty = dir.path() / "empty";
  const auto abc = dir.path() / "abc";
  const auto big = dir.path() / "big";
  testing::write_file(empty, "");
  testing::write_file(abc, "abc");
  // Larger than one read chunk, so the chunk boundaries are crossed.
  testing::write_file(big, std::string(3 * 1024 * 1024 + 7, 'a'));
  EXPECT_EQ(*file_sha1(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(*file_sha1(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(*file_sha1(big), "ba93b0c4acebfa4cd092922222c8491f8326af34");

  auto missing = file_sha1(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and fails at the read itself, so this covers a
  // different failure than the missing file above.
  auto directory = file_sha1(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8("abc \xc3\xbc \xe2\x80\x93 \xf0\x9f\x98\x80"));
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an overlong
  // slash, a surrogate, and a code point just past U+10FFFF.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace orbitfolio
