#include "db/cache_index.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "db/index_cursor.hpp"
#include "support/temp_home.hpp"

namespace orbitfolio {
namespace {

using testing::TempHome;

class CacheIndexTest : public ::testing::Test {
 protected:
  void TearDown() override { Clock::set_for_testing({}); }

  // Runs SQL on a second connection, as another program (or an older version) would.
  void raw(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(CacheIndex::default_path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  int64_t raw_int(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(CacheIndex::default_path().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -999;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  TempHome home;
};

IndexEntry entry(const std::string& path, const std::string& etag) {
  return IndexEntry{path, etag, 7, 1024, 1700000000, 1700000001, false};
}

TEST_F(CacheIndexTest, OpenCreatesFileAndBothTablesAndKeepsRows) {
  {
    auto index = CacheIndex::open();
    ASSERT_TRUE(index) << index.error();
    ASSERT_TRUE(index->upsert(entry("company/a.txt", "abc")));
  }
  EXPECT_TRUE(std::filesystem::exists(home.config_dir() / "cache_index.db"));
  auto again = CacheIndex::open();
  ASSERT_TRUE(again);
  auto got = again->get("company/a.txt");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, entry("company/a.txt", "abc"));
  EXPECT_EQ(raw_int("SELECT count(*) FROM pending"), 0);
}

TEST_F(CacheIndexTest, MissingRowIsEmptyNotError) {
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  auto got = index->get("company/none");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(index->remove("company/none"));
}

TEST_F(CacheIndexTest, UpsertReplacesEveryColumnAndStampsTheClock) {
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  Clock::set_for_testing([] { return int64_t{1000}; });
  ASSERT_TRUE(index->upsert(entry("user/7/x", "old")));
  Clock::set_for_testing([] { return int64_t{2000}; });
  IndexEntry newer{"user/7/x", "", 0, 5, 11, 12, true};
  ASSERT_TRUE(index->upsert(newer));
  EXPECT_EQ(**index->get("user/7/x"), newer);
  ASSERT_TRUE(index->commit());
  EXPECT_EQ(raw_int("SELECT last_synced_at FROM entries"), 2000);
  // An empty tag is stored as the empty text, not as NULL.
  EXPECT_EQ(raw_int("SELECT count(*) FROM entries WHERE etag = ''"), 1);
  ASSERT_TRUE(index->remove("user/7/x"));
  EXPECT_FALSE(index->get("user/7/x")->has_value());
}

TEST_F(CacheIndexTest, ColumnsOfTheWrongKindAreErrors) {
  ASSERT_TRUE(CacheIndex::open());
  const struct {
    const char* values;  // etag, revision, size, local_mtime, server_mtime, is_dir
    bool ok;
    bool is_dir;
  } cases[] = {
      {"NULL, 1, 2, 3, 4, 0", true, false},  // NULL etag reads as empty
      {"'t', NULL, 2, 3, 4, 0", false, false}, {"'t', 1, NULL, 3, 4, 0", false, false},
      {"'t', 1, 2, NULL, 4, 0", false, false}, {"'t', 1, 2, 3, NULL, 0", false, false},
      {"'t', 1, 2, 3, 4, 2", true, true},      {"'t', 1, 2, 3, 4, 2147483648", false, false},
      {"'t', 1, 2, 3, 4, NULL", false, false}, {"'t', 1.5, 2, 3, 4, 0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    raw(std::string("DELETE FROM entries; INSERT INTO entries VALUES ('p', ") + c.values + ", 0)");
    auto index = CacheIndex::open();
    ASSERT_TRUE(index);
    auto got = index->get("p");
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? "" : got.error());
    if (c.ok) {
      EXPECT_EQ((*got)->is_dir, c.is_dir);
    }
  }
}

// Writes reach the file in batches: another reader (or a process killed now) sees none of an
// open batch, and every batch ends on commit(), once full, or with the index.
TEST_F(CacheIndexTest, WritesReachTheFileInBatches) {
  {
    auto index = CacheIndex::open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->upsert(entry("company/0", "t")));
    EXPECT_EQ(raw_int("SELECT count(*) FROM entries"), 0) << "an open batch is not yet on disk";
    ASSERT_TRUE(index->commit());
    EXPECT_EQ(raw_int("SELECT count(*) FROM entries"), 1);

    for (int i = 1; i <= CacheIndex::kBatchRows; ++i) {
      ASSERT_TRUE(index->upsert(entry("company/" + std::to_string(i), "t")));
    }
    EXPECT_EQ(raw_int("SELECT count(*) FROM entries"), CacheIndex::kBatchRows + 1) << "a full batch commits";
    ASSERT_TRUE(index->remove("company/0"));
    EXPECT_FALSE(index->get("company/0")->has_value()) << "the connection sees its own batch";
    EXPECT_EQ(raw_int("SELECT count(*) FROM entries"), CacheIndex::kBatchRows + 1);
  }
  EXPECT_EQ(raw_int("SELECT count(*) FROM entries"), CacheIndex::kBatchRows) << "closing commits";
}

TEST_F(CacheIndexTest, StampsAndNumbersRoundTripAndGoWithTheirRow) {
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  const StampRecord record{FileStamp{2049, 1234567, 42, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001},
                           "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1'700'000'002'000'000'000};
  ASSERT_TRUE(index->put_stamp("company/a", record));
  EXPECT_EQ(**index->get_stamp("company/a"), record);
  EXPECT_FALSE(index->get_stamp("company/b")->has_value());
  ASSERT_TRUE(index->remove("company/a"));
  EXPECT_FALSE(index->get_stamp("company/a")->has_value());

  EXPECT_FALSE(index->get_number("last")->has_value());
  ASSERT_TRUE(index->put_number("last", 99));
  EXPECT_EQ(index->get_number("last")->value_or(0), 99);
  ASSERT_TRUE(index->commit());
  // A stamp row of the wrong shape only costs a read of the file.
  raw("INSERT INTO stamps VALUES ('company/c', 1, 2, 3, 4, 5, NULL, 6)");
  EXPECT_FALSE(index->get_stamp("company/c")->has_value());
}

// Only the moment moves, and only for the stamp it was vouched for, and never back.
TEST_F(CacheIndexTest, ARenewedStampCountsAsTakenLaterOnlyWhileItIsTheVouchedOne) {
  const StampRecord record{FileStamp{2049, 77, 5, 1'700'000'000'000'000'001, 1'700'000'000'000'000'002},
                           "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1'700'000'003'000'000'000};
  const int64_t later = record.taken_at_ns + 5'000'000'000;
  const auto with = [&](auto change) {
    FileStamp stamp = record.stamp;
    change(stamp);
    return stamp;
  };
  const struct {
    const char* what;
    FileStamp vouched;
    int64_t taken_at;
    int64_t want;
  } cases[] = {
      {"the recorded stamp", record.stamp, later, later},
      {"another inode", with([](FileStamp& s) { ++s.inode; }), later, record.taken_at_ns},
      {"another size", with([](FileStamp& s) { ++s.size; }), later, record.taken_at_ns},
      {"another mtime", with([](FileStamp& s) { ++s.mtime_ns; }), later, record.taken_at_ns},
      {"another ctime", with([](FileStamp& s) { ++s.ctime_ns; }), later, record.taken_at_ns},
      {"another device", with([](FileStamp& s) { ++s.device; }), later, record.taken_at_ns},
      {"an earlier moment", record.stamp, record.taken_at_ns - 1, record.taken_at_ns},
  };
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(index->put_stamp("company/a", record));
    ASSERT_TRUE(index->renew_stamp("company/a", c.vouched, c.taken_at));
    StampRecord want = record;
    want.taken_at_ns = c.want;
    EXPECT_EQ(**index->get_stamp("company/a"), want);
  }
  ASSERT_TRUE(index->renew_stamp("company/none", record.stamp, later));
  EXPECT_FALSE(index->get_stamp("company/none")->has_value()) << "renewing makes no record";
}

TEST_F(CacheIndexTest, OneLookupGivesTheRowAndItsStampAsTheTwoLookupsWould) {
  auto index = CacheIndex::open();
  ASSERT_TRUE(index);
  const StampRecord record{FileStamp{2049, 77, 5, 1'700'000'000'000'000'001, 1'700'000'000'000'000'002},
                           "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1'700'000'003'000'000'000};
  ASSERT_TRUE(index->upsert(entry("company/row-and-stamp", "t1")));
  ASSERT_TRUE(index->put_stamp("company/row-and-stamp", record));
  ASSERT_TRUE(index->upsert(entry("company/row-only", "t2")));
  ASSERT_TRUE(index->put_stamp("company/stamp-only", record));
  ASSERT_TRUE(index->upsert(entry("company/bad-stamp", "t3")));
  ASSERT_TRUE(index->commit());
  raw("INSERT INTO stamps VALUES ('company/bad-stamp', 1, 2, 3, 4, 5, NULL, 6)");

  for (const char* path : {"company/row-and-stamp", "company/row-only", "company/stamp-only",
                           "company/bad-stamp", "company/none"}) {
    SCOPED_TRACE(path);
    auto both = index->get_with_stamp(path);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->row, *index->get(path));
    // Without a row the stamp is not looked for: such a file goes up and is read anyway.
    EXPECT_EQ(both->stamp, both->row ? *index->get_stamp(path) : std::nullopt);
  }
  EXPECT_TRUE(index->get_with_stamp("company/row-and-stamp")->stamp.has_value());

  ASSERT_TRUE(index->commit());
  raw("UPDATE entries SET size=NULL WHERE relative_path='company/row-only'");
  auto broken = index->get_with_stamp("company/row-only");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), index->get("company/row-only").error());
}

// The walk reads rows along the index instead of looking each path up; whatever order the
// paths come in and whatever is written between them, each answer must be the lookup's.
class IndexCursorTest : public CacheIndexTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(opened) << opened.error();
    index = &*opened;
    // More rows than one read of the cursor holds, some with stamps, and names whose byte
    // order is not a walk's by name ("a-b" < "a.txt" < "a/b" < "a0").
    for (int i = 0; i < 1500; ++i) {
      const std::string path = "company/d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100);
      ASSERT_TRUE(index->upsert(entry(path, "t" + std::to_string(i))));
      if (i % 3 == 0) {
        ASSERT_TRUE(index->put_stamp(path, stamp(i)));
      }
    }
    for (const char* path : {"company/a-b", "company/a.txt", "company/a/b", "company/a0", "user/7/x"}) {
      ASSERT_TRUE(index->upsert(entry(path, path)));
    }
    ASSERT_TRUE(index->commit());
    // Malformed, and stored by another program: an error for whoever asks for it, nobody else.
    raw("INSERT INTO entries (relative_path, etag, revision, size, local_mtime, server_mtime, is_dir) "
        "VALUES ('company/d3/bad', 'x', NULL, 1, 1, 1, 0)");
  }

  static StampRecord stamp(int i) {
    return StampRecord{FileStamp{1, static_cast<uint64_t>(i), i, i, i}, "s" + std::to_string(i), i};
  }

  // The cursor's answer for `path` is the lookup's, asked right after it.
  void expect_as_lookup(IndexCursor& cursor, const std::string& path) {
    SCOPED_TRACE(path);
    auto found = cursor.find(path);
    auto looked_up = index->get_with_stamp(path);
    ASSERT_EQ(found.has_value(), looked_up.has_value());
    if (!found) {
      EXPECT_EQ(found.error(), looked_up.error());
      return;
    }
    EXPECT_EQ(found->row, looked_up->row);
    EXPECT_EQ(found->stamp, looked_up->stamp);
  }

  Result<CacheIndex> opened = CacheIndex::open();  // below the base's temporary HOME
  CacheIndex* index = nullptr;
};

TEST_F(IndexCursorTest, AnswersAsALookupInAnyOrder) {
  std::vector<std::string> walk_order;
  for (int d = 0; d < 15; ++d) {
    for (int f = 0; f < 100; f += (d % 2 ? 1 : 7)) {  // some directories met whole, some sparsely
      walk_order.push_back("company/d" + std::to_string(d) + "/f" + std::to_string(f));
      if (f % 10 == 0) walk_order.push_back(walk_order.back() + "-new");  // no row
    }
  }
  walk_order.insert(walk_order.end(), {"company/a-b", "company/a.txt", "company/a/b", "company/a0",
                                       "company/d3/bad", "company/zz", "user/7/x", "user/8"});
  const struct {
    const char* name;
    std::function<void(std::vector<std::string>&)> order;
  } cases[] = {
      {"byte order", [](auto& paths) { std::sort(paths.begin(), paths.end()); }},
      {"reversed", [](auto& paths) { std::sort(paths.rbegin(), paths.rend()); }},
      {"by name, each directory's contents right after it",
       [](auto& paths) {
         std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
           return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
             const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
             return rank(x) < rank(y);
           });
         });
       }},
      {"each path twice", [](auto& paths) {
         std::sort(paths.begin(), paths.end());
         std::vector<std::string> twice;
         for (const auto& p : paths) twice.insert(twice.end(), {p, p});
         paths = twice;
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = walk_order;
    c.order(paths);
    IndexCursor cursor(*index);
    for (const auto& path : paths) expect_as_lookup(cursor, path);
  }
}

TEST_F(IndexCursorTest, RowsReadAheadGiveWayToWhatIsWrittenMeanwhile) {
  IndexCursor cursor(*index);
  // Reads a run of rows from here on: company/d1/f0, f1, f10, f11, f12, ...
  expect_as_lookup(cursor, "company/d1/f0");
  expect_as_lookup(cursor, "company/d1/f1");
  // Written through the index to rows already read ahead, and between them.
  ASSERT_TRUE(index->upsert(entry("company/d1/f10", "changed")));
  ASSERT_TRUE(index->put_stamp("company/d1/f11", stamp(9999)));
  ASSERT_TRUE(index->remove("company/d1/f12"));
  ASSERT_TRUE(index->upsert(entry("company/d1/f12-new", "new")));
  for (const char* path :
       {"company/d1/f10", "company/d1/f11", "company/d1/f12", "company/d1/f12-new", "company/d1/f13"}) {
    expect_as_lookup(cursor, path);
  }
  EXPECT_EQ(index->get_with_stamp("company/d1/f10")->row->etag, "changed");
  // Written by another program once the batch is committed: the rows read before are stale.
  expect_as_lookup(cursor, "company/d2/f0");  // reads f0, f1, f10, ...
  ASSERT_TRUE(index->commit());
  raw("UPDATE entries SET etag='theirs' WHERE relative_path='company/d2/f1'");
  raw("DELETE FROM entries WHERE relative_path='company/d2/f2'");
  expect_as_lookup(cursor, "company/d2/f1");
  expect_as_lookup(cursor, "company/d2/f2");
  EXPECT_EQ(index->get_with_stamp("company/d2/f1")->row->etag, "theirs");
}

TEST_F(CacheIndexTest, OpenFailureCarriesSqliteMessage) {
  // A directory where the database file should be.
  std::filesystem::create_directories(home.config_dir() / "cache_index.db");
  auto index = CacheIndex::open();
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(), "unable to open database file");
}

}  // namespace
}  // namespace orbitfolio
