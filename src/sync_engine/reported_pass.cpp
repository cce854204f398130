// What a run takes from the folder watcher: the local pass over the paths it reported, instead
// of the walk over the whole folder (each path judged exactly as the walk would judge it when it
// came to that entry), and its word for the run's downloads that nobody wrote to since.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "sync_engine/folder_watcher.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {

namespace fs = std::filesystem;

namespace {

// How often the downloads of a long remote pass are vouched for: a download is a stamp's
// resolution old before the watcher can vouch for it.
constexpr std::chrono::seconds kVouchedEvery{1};

// The walk never descends through a link; a reported path whose directory has been swapped
// for one since the event is no entry the walk would meet.
bool reached_without_links(const fs::path& canonical_folder, const std::string& relative) {
  const fs::path parent = fs::path(relative).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(canonical_folder / parent, ec);
  return !ec && resolved == canonical_folder / parent;
}

}  // namespace

Result<void> SyncEngine::renew_vouched_writes(Run& run) {
  const auto& watcher = environment_.watcher;
  if (!watcher) return {};
  vouches_asked_at_ = std::chrono::steady_clock::now();
  const auto vouched = watcher->vouch_for_own_writes(environment_.stamps.resolution);
  // No download is under way: the next ones go with a mark taken now.
  own_write_mark_ = watcher->own_write_mark();
  const fs::path folder = config_.local_folder;
  for (const auto& write : vouched.writes) {
    const fs::path path = folder / write.relative;
    const auto candidate = logical_path_of_local(path, folder);
    if (!candidate || !candidate->in_area) continue;
    if (auto renewed = run.content.renew_written(candidate->logical, path, write.stamp, vouched.judged_at_ns);
        !renewed) {
      return renewed;
    }
  }
  return {};
}

void SyncEngine::mark_before_own_write() {
  if (environment_.watcher) own_write_mark_ = environment_.watcher->own_write_mark();
}

Result<void> SyncEngine::renew_vouched_writes_now_and_then(Run& run) {
  if (std::chrono::steady_clock::now() - vouches_asked_at_ < kVouchedEvery) return {};
  return renew_vouched_writes(run);
}

Result<void> SyncEngine::push_watched_or_walked(Run& run, bool read_everything) {
  const auto& watcher = environment_.watcher;
  // Before the changes are taken: the downloads of earlier runs are forgotten with them.
  if (auto renewed = renew_vouched_writes(run); !renewed) return renewed;
  auto reported = watcher ? watcher->take_changes() : std::nullopt;
  // A run that reads every file (verifying, or the daily full read) must also meet every file.
  if (read_everything) reported.reset();
  const uint64_t errors_before = progress_->errors;
  auto pushed = reported ? push_reported_changes(run, *reported) : push_local_changes(run);
  // What was taken and not pushed is reported no more, and a file that failed (its upload, or
  // the feed entry for its path, which holds it back) raises no new event: the next pass
  // meets them again only by walking. So does a pass that never ended (a cancel, a failed
  // index write).
  if (watcher && (!pushed || progress_->errors != errors_before || !failed_this_run_.empty())) {
    watcher->require_full_walk();
  }
  // Files still being written when the pass gave up on them raise no new event once their
  // writer is done: they are reported again, so that a run comes for them.
  if (watcher) {
    for (const auto& file : still_unsettled_) {
      watcher->report_again(file.path.lexically_relative(config_.local_folder).generic_string());
    }
  }
  return pushed;
}

Result<void> SyncEngine::push_reported_changes(Run& run, const std::vector<std::string>& paths) {
  const fs::path folder = config_.local_folder;
  std::error_code ec;
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return {};  // as the walk: no folder, nothing to push
  begin_local_pass();
  for (const auto& relative : paths) {
    if (progress_->cancel_requested) return Error{kCancelledMessage};
    const fs::path path = folder / relative;
    struct stat st {};
    // Gone again (a local deletion sends nothing), or a directory: nothing to push.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!reached_without_links(canonical_folder, relative)) continue;
    if (auto pushed = push_walked_file(run, folder, WalkedFile{path, S_ISLNK(st.st_mode)}, ReadAhead{});
        !pushed)
      return pushed;
  }
  if (auto pushed = push_settled_files(run, folder); !pushed) return pushed;
  return run.index.commit();
}

}  // namespace orbitfolio
