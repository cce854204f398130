#pragma once

// The one record through which a running sync tells the rest of the program what it does,
// and through which the user asks it to stop. Any thread may read or write it: flags and
// counters are lock-free atomics, each text has its own lock held only for one copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orbitfolio {

// A snapshot for the page; consistent field by field, not as a whole.
struct SyncStatusDto {
  bool running = false;
  bool cancel_requested = false;
  std::string phase = "idle";
  uint64_t total = 0;
  uint64_t processed = 0;
  uint64_t skipped = 0;
  uint64_t errors = 0;
  uint64_t bytes = 0;
  std::string current;
  std::string message;

  bool operator==(const SyncStatusDto&) const = default;
};

// A local file that a run kept aside because it met a newer version on the service.
struct ConflictCopy {
  std::string logical_path;  // the file the user edited
  std::string copy_path;     // where the user's version now is (local path)

  bool operator==(const ConflictCopy&) const = default;
};

// One thing a run did to one file, for the desktop's list of recent activity.
struct Activity {
  enum class Kind { uploaded, downloaded, conflict_copy, ignored };
  Kind kind = Kind::uploaded;
  int64_t at = 0;            // Unix seconds
  std::string logical_path;  // the file
  std::string copy_path;     // conflict_copy: where the user's version now is (local path)

  bool operator==(const Activity&) const = default;
};

// Compact JSON, keys in the record's order.
std::string to_compact_json(const SyncStatusDto& status);

class SyncProgress {
 public:
  std::atomic<bool> running{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> bytes{0};
  // Files passed over by the exclude list (editors' temporaries and the like). Counted apart
  // from skipped files, which are problems; not part of the snapshot's ten keys.
  std::atomic<uint64_t> ignored{0};
  // Files found damaged (changed by no program: a crash or the disk) and fetched again from the
  // service in the last run; not part of the snapshot's ten keys.
  std::atomic<uint64_t> repaired{0};
  // Files the last run read to learn their content (their stamps could not vouch for it), however
  // it ended; for tests and benchmarks, not part of the snapshot either.
  std::atomic<uint64_t> files_read{0};

  void set_phase(const std::string& text);
  void set_current(const std::string& text);
  void set_message(const std::string& text);
  std::string phase() const;
  std::string current() const;
  std::string message() const;

  // Raises `running` only when it was down, in one atomic step, and then resets the record
  // for a new run. False means another run holds it; nothing is changed then.
  bool try_begin_run();

  SyncStatusDto snapshot() const;

  // Conflict copies the runs made, for whoever tells the user (the desktop program's
  // notifications). A run reports each copy once it is in place; the reader takes what has
  // gathered since its last look. Not part of the snapshot: the page never sees them.
  // The list is bounded, since a program without a reader (the command-line tool) never takes
  // it: beyond kMaxPendingConflicts the oldest entries stay and later ones are only counted.
  static constexpr size_t kMaxPendingConflicts = 100;
  void add_conflict(std::string logical_path, std::string copy_path);
  struct Conflicts {
    std::vector<ConflictCopy> copies;
    uint64_t not_listed = 0;  // copies made beyond the bound since the last look
  };
  Conflicts take_conflicts();

  // What the runs did, newest last, at most kMaxActivities entries: the oldest go first. A run
  // reports each file it uploaded, downloaded or passed over by rule; add_conflict reports the
  // conflict copies itself. Not part of the snapshot either.
  static constexpr size_t kMaxActivities = 50;
  void add_activity(Activity::Kind kind, std::string logical_path, std::string copy_path = {});
  std::vector<Activity> activities() const;

  // When a run last ended in "done" (Unix seconds, 0 before the first), and the error of the
  // last run that failed since then (empty after a success). Kept across the start of the next
  // run, which clears `message`: the desktop shows both between runs and during one.
  int64_t last_success_at() const { return last_success_at_; }
  std::string last_failure() const;

  // Why the background loop walks the whole folder every cycle instead of trusting its folder
  // watcher (the watch limit, a network mount, …), in the sentence it said on stderr; empty
  // while the watcher covers the folder or no loop watches. Kept by the loop, not by a run,
  // and not part of the snapshot.
  void set_watch_fallback(const std::string& reason);
  std::string watch_fallback() const;

 private:
  mutable std::mutex phase_lock_;
  mutable std::mutex current_lock_;
  mutable std::mutex message_lock_;
  std::string phase_ = "idle";
  std::string current_;
  std::string message_;
  std::mutex conflicts_lock_;
  Conflicts conflicts_;
  mutable std::mutex activities_lock_;
  std::deque<Activity> activities_;
  std::atomic<int64_t> last_success_at_{0};
  mutable std::mutex failure_lock_;
  std::string last_failure_;
  mutable std::mutex watch_lock_;
  std::string watch_fallback_;
};

}  // namespace orbitfolio
