#pragma once

// Watches the sync folder with inotify, one watch per directory (the two areas company/ and
// user/, the folder itself and whatever else lies in it), and records which paths changed. It
// never decides content: a reported path is only a place to look, the digest stays the truth.
//
// Whether a local pass may visit only the reported paths instead of walking the folder is the
// watcher's to say, and it says no (a full walk) whenever it cannot vouch that nothing escaped
// it since the last full walk:
// - the first time it is asked (the walk at start-up), and once `full_walk_interval` has
//   passed since the last full walk;
// - after the kernel's event queue overflowed, or more paths changed than the pending set
//   holds (a `git checkout`, an unpacked archive): once, then it is trusted again;
// - for as long as any directory could not be watched (the watch limit
//   fs.inotify.max_user_watches is reached: ENOSPC), the folder lies on a file system whose
//   changes the kernel does not all see (network and FUSE mounts), the same directory is
//   mounted twice in the folder, or the folder itself was deleted, moved or replaced.
//
// Known blind spots, covered by the periodic full walk and the daily full read: writes through
// a shared memory mapping raise no event, and a write through a second hard link of a file
// raises its event only at the name it was written through.
//
// The engine tells the watcher what it wrote itself (downloads renamed into place), by path
// and stamp: such a path neither starts a run nor is reported, unless the file has changed
// since (another stamp, or a write event after the rename).
//
// The watcher also vouches for such a write once it is a stamp's resolution old: a download's
// stamp is taken in the clock tick of its rename, so the stamp alone cannot tell a write in
// that same tick, and the file would be read once more. The watcher can: when it saw the
// rename itself (IN_MOVED_TO at that name, which only a watch in place before the rename
// gives; a directory watched later is listed instead) and no event at that name since, and it
// lost no event from before the write until the moment it judges, no program wrote to the
// file in between. Its blind spots are those above, and the daily full read covers them.
//
// Thread-safe: a thread of its own reads the events; every public call may come from any
// thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/file_stamp.hpp"
#include "common/result.hpp"

namespace orbitfolio {

class FolderWatcher {
 public:
  struct Options {
    // Paths held between two passes; beyond it one full walk is cheaper than the list, and
    // the memory stays bounded whatever storm hits the folder.
    size_t pending_limit = 20'000;
    std::chrono::milliseconds full_walk_interval = std::chrono::hours(1);
    // Reads events on a thread of its own, so that the kernel's queue is emptied while a run
    // is busy. Tests switch it off to let the queue overflow for real.
    bool read_in_background = true;
    // Stands in for inotify_add_watch; tests make it fail (ENOSPC) to reach the watch limit.
    std::function<int(int fd, const char* path, uint32_t mask)> add_watch;
    // Stands in for the statfs verdict on a device; tests call a local disk a network mount.
    std::function<bool(const std::filesystem::path& dir)> events_complete_at;
  };

  // Starts watching `folder` (which must exist). An error only when inotify itself cannot be
  // set up (no instance left: fs.inotify.max_user_instances); the caller then walks always.
  // A watcher that cannot watch everything is still returned, and says why in `notices`.
  static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder, Options options);
  static Result<std::unique_ptr<FolderWatcher>> start(const std::filesystem::path& folder) {
    return start(folder, Options{});
  }
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Blocks until someone other than this program has changed something in the folder and the
  // folder has then been quiet for `quiet` (true), or until `deadline` or `stop` (false).
  // Changes that only the engine's own writes explain are passed over.
  bool wait_for_change(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds quiet,
                       std::stop_token stop);
  // Whether a change that is not the engine's own has been seen since the last
  // `wait_for_change` that returned or the last `take_changes`; does not wait.
  bool has_user_changes();

  // The paths changed since the last call, relative to the folder ("company/a/b.txt"), each
  // once, with every symbolic link in the areas added (a link's content is its target's,
  // which may have changed under another name) and every file beside the areas (a pass names
  // each as skipped, as the walk does; they start no run). Empty optional: the pass must walk the whole
  // folder; from this call on the watcher counts that walk as done. Files of a directory that
  // was created or moved in are reported one by one; directories themselves never.
  std::optional<std::vector<std::string>> take_changes();
  // The pass that took the changes did not finish (cancelled, failed): the next one walks.
  void require_full_walk();
  // A reported path the pass left for later (a file modified too recently to go up): it is
  // reported again by the next `take_changes`, and a run comes for it once the folder is quiet.
  void report_again(const std::string& relative);

  // A mark to take before the engine writes files that it will note: a note made with it can
  // be vouched for only if the watcher lost no event (an overflow of the kernel's queue, a
  // directory it could not watch) since the mark was taken.
  uint64_t own_write_mark();
  // The engine wrote this file itself (absolute path, its stamp right after the rename), having
  // taken `mark` before it wrote; without a mark the write is never vouched for.
  void note_own_write(const std::filesystem::path& path, const FileStamp& stamp,
                      std::optional<uint64_t> mark = std::nullopt);
  // The noted writes that no program has touched since their rename, as far as the watcher saw
  // up to `judged_at_ns` (wall clock, taken before it looked), each with the stamp it was noted
  // with: the rename was seen, no event at the name followed, no event was lost since the
  // note's mark, and the noted times lie `settled` before `judged_at_ns` (a younger write waits
  // for a later call). Each is handed out once and is then forgotten, as are its events not yet
  // taken: a write to it from now on is reported as any user's. The caller checks that the
  // stamp is still the noted one before it relies on the answer.
  struct VouchedWrite {
    std::string relative;  // as take_changes names it
    FileStamp stamp;
  };
  struct Vouched {
    std::vector<VouchedWrite> writes;
    int64_t judged_at_ns = 0;
  };
  Vouched vouch_for_own_writes(std::chrono::nanoseconds settled);

  // German sentences for the user, each at most once per watcher: why walks replace the
  // watch for now (overflow, storm) or for good (watch limit, network mount, folder moved).
  std::vector<std::string> take_notices();
  // The folder itself was deleted, moved or replaced: this watcher watches nothing useful
  // any more and should be replaced by a new one.
  bool folder_lost();
  // Some directory could not be watched (the watch limit, a network mount, …): full walks
  // every cycle until a new watcher does better.
  bool degraded();
  // The sentence that said why, as long as it is degraded; for a state shown to the user.
  std::optional<std::string> degraded_reason();

 private:
  FolderWatcher(std::filesystem::path folder, Options options, int inotify_fd, int wake_fd);

  struct OwnWrite {
    FileStamp stamp;
    uint64_t generation = 0;
    std::optional<uint64_t> mark;
  };
  // A file renamed into a watched directory, as the kernel reported it, and every event that
  // could have put other content under that name since.
  struct Arrival {
    uint32_t since = 0;
    uint64_t generation = 0;
  };

  void read_loop(std::stop_token stop);
  void drain_locked();
  void handle_event_locked(int wd, uint32_t mask, const std::string& name);
  void handle_directory_event_locked(const std::string& path, uint32_t mask);
  void handle_watch_gone_locked(int wd);
  void watch_tree_locked(const std::string& relative, bool report_files);
  void list_directory_locked(const std::string& relative, bool report_files, std::vector<std::string>& dirs);
  bool add_one_watch_locked(const std::string& relative);
  void unwatch_tree_locked(const std::string& relative);
  void add_pending_locked(const std::string& relative, uint32_t mask);
  void track_arrival_locked(const std::string& relative, uint32_t mask);
  void lose_track_locked();
  bool vouches_locked(const std::string& relative, const OwnWrite& own, int64_t settled_before) const;
  void forget_vouched_locked(const std::string& relative);
  void need_walk_locked(const std::string& notice);
  void degrade_locked(const std::string& notice);
  bool is_quiet_own_write_locked(const std::string& relative, uint32_t mask) const;
  bool user_changes_locked();
  bool device_is_watchable_locked(const std::filesystem::path& dir, dev_t device);
  std::filesystem::path absolute(const std::string& relative) const;

  const std::filesystem::path folder_;
  const Options options_;
  const int inotify_fd_;
  const int wake_fd_;  // eventfd that ends the reading thread's poll

  std::mutex mutex_;
  std::condition_variable_any changed_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> path_of_wd_;  // "" is the folder itself
  std::map<std::string, int> wd_of_path_;            // ordered: a subtree is one range
  std::unordered_map<dev_t, bool> watchable_devices_;
  std::set<std::string> links_;                        // in the areas
  std::set<std::string> outside_;                      // files and links beside the areas
  std::unordered_map<std::string, uint32_t> pending_;  // path -> the events seen there
  // Paths with events not yet judged by wait_for_change, and what happened there since.
  std::unordered_map<std::string, uint32_t> fresh_;
  std::unordered_map<std::string, OwnWrite> own_writes_;
  std::map<std::string, Arrival> arrivals_;  // ordered: a subtree is one range
  // Counted up whenever an event may have been lost (an overflow, a directory not watched, more
  // arrivals than are kept): every arrival known until then is forgotten with it.
  uint64_t epoch_ = 0;
  uint64_t generation_ = 0;
  bool walk_needed_ = true;   // the walk at start-up
  bool wake_anyway_ = false;  // an overflow, a storm or a failure: a run should walk soon
  std::optional<std::string> degraded_;
  bool folder_lost_ = false;
  std::chrono::steady_clock::time_point last_full_walk_;
  std::chrono::steady_clock::time_point last_event_;
  std::vector<std::string> notices_;
  std::set<std::string> noticed_;

  std::jthread reader_;  // last: started once everything above exists, stopped first
};

}  // namespace orbitfolio
