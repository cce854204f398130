#pragma once

// The one record through which a running sync tells the rest of the program what it does,
// and through which the user asks it to stop. Any thread may read or write it: flags and
// counters are lock-free atomics, each text has its own lock held only for one copy.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

 private:
  mutable std::mutex phase_lock_;
  mutable std::mutex current_lock_;
  mutable std::mutex message_lock_;
  std::string phase_ = "idle";
  std::string current_;
  std::string message_;
};

}  // namespace orbitfolio
