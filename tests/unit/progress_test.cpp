/*
 * Exercises the record of a sync run: claiming it, taking snapshots, and the conflicts, activities
 * and outcomes collected along the way. A run is claimed with try_begin_run and released by
 * setting running to false; until then further claims fail. Tests that depend on time replace the
 * process-wide clock and put it back at their end, so that later tests do not see the fixed time.
 */
#include "sync_engine/progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace orbitfolio {
namespace {

TEST(SyncProgress, FreshRecordSnapshotsAsIdle) {
  SyncProgress p;
  // Compares the whole text, so the names, the order and the defaults of the fields are all
  // pinned.
  EXPECT_EQ(to_compact_json(p.snapshot()),
            R"({"running":false,"cancel_requested":false,"phase":"idle","total":0,"processed":0,)"
            R"("skipped":0,"errors":0,"bytes":0,"current":"","message":""})");
}

TEST(SyncProgress, BeginRunResetsEverythingButOnlyOnce) {
  SyncProgress p;
  p.cancel_requested = true;
  p.processed = 5;
  p.set_message("alt");
  p.set_current("company/x");
  ASSERT_TRUE(p.try_begin_run());
  // A default status with just two fields changed: anything left over from the values set above
  // makes the comparison fail.
  SyncStatusDto want;
  want.running = true;
  want.phase = "downloading";
  EXPECT_EQ(p.snapshot(), want);
  // A second starter loses and changes nothing.
  p.processed = 3;
  EXPECT_FALSE(p.try_begin_run());
  EXPECT_EQ(p.processed, 3u);
}

TEST(SyncProgress, ConcurrentStartersClaimExactlyOnce) {
  SyncProgress p;
  std::atomic<int> winners{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      if (p.try_begin_run()) ++winners;
    });
  }
  // All threads must be joined before the count is read and before p, which they use by reference,
  // goes away. Nobody releases the run, so exactly one of the eight claims can succeed.
  for (auto& t : starters) t.join();
  EXPECT_EQ(winners, 1);
}

TEST(SyncProgress, SnapshotEscapesTexts) {
  SyncProgress p;
  p.set_current("company/\"a\"\n");
  EXPECT_NE(to_compact_json(p.snapshot()).find(R"("current":"company/\"a\"\n")"), std::string::npos);
}

TEST(SyncProgress, ConflictsAreTakenOnceInOrderAndBounded) {
  SyncProgress p;
  EXPECT_TRUE(p.take_conflicts().copies.empty());
  p.add_conflict("company/a.txt", "/f/company/a.conflict-20240305140709.txt");
  p.add_conflict("user/7/b", "/f/user/7/b.conflict-20240305140710");
  const auto first = p.take_conflicts();
  EXPECT_EQ(first.copies,
            (std::vector<ConflictCopy>{{"company/a.txt", "/f/company/a.conflict-20240305140709.txt"},
                                       {"user/7/b", "/f/user/7/b.conflict-20240305140710"}}));
  EXPECT_EQ(first.not_listed, 0u);
  EXPECT_TRUE(p.take_conflicts().copies.empty()) << "taken means gone";

  // No reader (the command-line tool): the list stops growing, the rest is counted.
  for (size_t i = 0; i < SyncProgress::kMaxPendingConflicts + 3; ++i)
    p.add_conflict("company/x", std::to_string(i));
  const auto flood = p.take_conflicts();
  ASSERT_EQ(flood.copies.size(), SyncProgress::kMaxPendingConflicts);
  // When full, the list keeps its oldest entries and counts the newcomers it turns away, here the
  // last three. The activity list does the opposite and drops its oldest.
  EXPECT_EQ(flood.copies.front().copy_path, "0");
  EXPECT_EQ(flood.not_listed, 3u);
  // Taking the list resets the count of unlisted conflicts too.
  EXPECT_EQ(p.take_conflicts().not_listed, 0u);
}

TEST(SyncProgress, KeepsTheLastFiftyActivitiesWithTheirTime) {
  Clock::set_for_testing([] { return int64_t{1700000000}; });
  SyncProgress p;
  p.add_activity(Activity::Kind::uploaded, "company/a.txt");
  // One call feeds two lists: the pending conflicts and, as a conflict_copy, the activities.
  p.add_conflict("company/b.txt", "/f/company/b.conflict-20240305140709.txt");
  EXPECT_EQ(p.activities(),
            (std::vector<Activity>{{Activity::Kind::uploaded, 1700000000, "company/a.txt", ""},
                                   {Activity::Kind::conflict_copy, 1700000000, "company/b.txt",
                                    "/f/company/b.conflict-20240305140709.txt"}}));
  EXPECT_EQ(p.activities().size(), 2u) << "reading does not take them";
  for (int i = 0; i < 60; ++i) p.add_activity(Activity::Kind::downloaded, "user/7/" + std::to_string(i));
  const auto kept = p.activities();
  // 62 entries were added and 50 are kept, so 12 go: the first two and downloads 0 to 9. That
  // leaves "user/7/10" in front.
  ASSERT_EQ(kept.size(), SyncProgress::kMaxActivities);
  EXPECT_EQ(kept.front().logical_path, "user/7/10") << "the oldest go first";
  EXPECT_EQ(kept.back().logical_path, "user/7/59");
  Clock::set_for_testing({});
}

// The last success and the last failure outlive the start of the next run, which clears the
// record's message.
TEST(SyncProgress, RemembersTheLastSuccessAndTheFailureSinceThen) {
  int64_t now = 1700000000;
  // The clock reads now by reference, so adding to the variable moves time forward. It has to be
  // reset before now goes out of scope.
  Clock::set_for_testing([&now] { return now; });
  SyncProgress p;
  EXPECT_EQ(p.last_success_at(), 0);
  ASSERT_TRUE(p.try_begin_run());
  p.set_phase("done");
  p.running = false;
  EXPECT_EQ(p.last_success_at(), 1700000000);

  now += 30;
  ASSERT_TRUE(p.try_begin_run());
  p.set_phase("error");
  // The text arrives after the phase has already become "error", and last_failure must still
  // report it.
  p.set_message("changes failed: 503 Service Unavailable");
  p.running = false;
  ASSERT_TRUE(p.try_begin_run());
  EXPECT_EQ(p.message(), "");
  EXPECT_EQ(p.last_failure(), "changes failed: 503 Service Unavailable");
  EXPECT_EQ(p.last_success_at(), 1700000000);

  now += 30;
  p.set_phase("done");
  p.running = false;
  EXPECT_EQ(p.last_failure(), "");
  // Two steps of 30 seconds after the first success; the failed run in between left the time
  // alone.
  EXPECT_EQ(p.last_success_at(), 1700000060);
  Clock::set_for_testing({});
}

}  // namespace
}  // namespace orbitfolio
