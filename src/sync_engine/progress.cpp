/*
 * Gathers what a sync run reports and hands copies of it to other threads. A run starts by winning
 * try_begin_run, then feeds counters, texts, conflicts and activities, which readers poll through
 * snapshot, activities and take_conflicts. The last failure, the activity list and untaken
 * conflicts outlive the start of the next run. Nothing here lowers `running` again, so whoever won
 * the start must do that.
 */
#include "sync_engine/progress.hpp"

#include <utility>

#include "common/clock.hpp"
#include "common/strict_json.hpp"

namespace orbitfolio {

void SyncProgress::set_phase(const std::string& text) {
  // The end of a good run is the one moment that knows it was good; the lock of the phase is
  // not held meanwhile, so no two locks are ever held at once.
  if (text == "done") {
    last_success_at_ = Clock::now_unix();
    std::lock_guard failure(failure_lock_);
    last_failure_.clear();
  }
  std::lock_guard lock(phase_lock_);
  phase_ = text;
}
void SyncProgress::set_current(const std::string& text) {
  std::lock_guard lock(current_lock_);
  current_ = text;
}
void SyncProgress::set_message(const std::string& text) {
  // An empty text clears only the shown message, which is how try_begin_run can reset it and still
  // keep the previous failure.
  if (!text.empty()) {
    std::lock_guard failure(failure_lock_);
    last_failure_ = text;
  }
  std::lock_guard lock(message_lock_);
  message_ = text;
}
std::string SyncProgress::last_failure() const {
  std::lock_guard lock(failure_lock_);
  return last_failure_;
}
std::string SyncProgress::phase() const {
  std::lock_guard lock(phase_lock_);
  return phase_;
}
std::string SyncProgress::current() const {
  std::lock_guard lock(current_lock_);
  return current_;
}
std::string SyncProgress::message() const {
  std::lock_guard lock(message_lock_);
  return message_;
}

void SyncProgress::set_watch_fallback(const std::string& reason) {
  std::lock_guard lock(watch_lock_);
  watch_fallback_ = reason;
}
std::string SyncProgress::watch_fallback() const {
  std::lock_guard lock(watch_lock_);
  return watch_fallback_;
}

bool SyncProgress::try_begin_run() {
  bool expected = false;
  // Of several callers at once exactly one swaps false for true; the resets below therefore never
  // hit a run in progress.
  if (!running.compare_exchange_strong(expected, true)) return false;
  // A request left from the previous run would otherwise cancel this one at its first feed entry.
  cancel_requested = false;
  total = 0;
  processed = 0;
  skipped = 0;
  errors = 0;
  bytes = 0;
  ignored = 0;
  repaired = 0;
  files_read = 0;
  set_current("");
  set_message("");
  set_phase("downloading");
  return true;
}

void SyncProgress::add_activity(Activity::Kind kind, std::string logical_path, std::string copy_path) {
  Activity activity{kind, Clock::now_unix(), std::move(logical_path), std::move(copy_path)};
  std::lock_guard lock(activities_lock_);
  // Making room before the push keeps the bound exact: with 50 entries held, the 51st pushes out
  // the first.
  if (activities_.size() == kMaxActivities) activities_.pop_front();
  activities_.push_back(std::move(activity));
}

std::vector<Activity> SyncProgress::activities() const {
  std::lock_guard lock(activities_lock_);
  return {activities_.begin(), activities_.end()};
}

void SyncProgress::add_conflict(std::string logical_path, std::string copy_path) {
  // Passes copies, because both strings are moved into the conflict list below.
  add_activity(Activity::Kind::conflict_copy, logical_path, copy_path);
  std::lock_guard lock(conflicts_lock_);
  if (conflicts_.copies.size() < kMaxPendingConflicts) {
    conflicts_.copies.push_back({std::move(logical_path), std::move(copy_path)});
  } else {
    // After 103 untaken conflicts the list holds 100 and this count is 3.
    ++conflicts_.not_listed;
  }
}

SyncProgress::Conflicts SyncProgress::take_conflicts() {
  std::lock_guard lock(conflicts_lock_);
  // List and count leave together under one lock, so each copy is handed out once and the bound
  // starts afresh.
  return std::exchange(conflicts_, Conflicts{});
}

SyncStatusDto SyncProgress::snapshot() const {
  SyncStatusDto s;
  s.running = running;
  s.cancel_requested = cancel_requested;
  s.phase = phase();
  s.total = total;
  s.processed = processed;
  s.skipped = skipped;
  s.errors = errors;
  s.bytes = bytes;
  s.current = current();
  s.message = message();
  return s;
}

std::string to_compact_json(const SyncStatusDto& s) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"running\":";
  out += flag(s.running);
  out += ",\"cancel_requested\":";
  out += flag(s.cancel_requested);
  // Quoted because a text such as a file name may hold characters that would break the JSON
  // string.
  out += ",\"phase\":" + json_quote(s.phase);
  out += ",\"total\":" + std::to_string(s.total);
  out += ",\"processed\":" + std::to_string(s.processed);
  out += ",\"skipped\":" + std::to_string(s.skipped);
  out += ",\"errors\":" + std::to_string(s.errors);
  out += ",\"bytes\":" + std::to_string(s.bytes);
  out += ",\"current\":" + json_quote(s.current);
  out += ",\"message\":" + json_quote(s.message);
  out += "}";
  return out;
}

}  // namespace orbitfolio
