#include "sync_engine/folder_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/os_error.hpp"
#include "sync_engine/file_systems.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// IN_MODIFY as well as IN_CLOSE_WRITE: a program that keeps a file open (a log, a database)
// never closes it. The self events only matter for the folder itself; a directory below is
// judged by its parent's events.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Events that only a write or a change of mode or times raises; the engine's own writes arrive
// by rename and raise none of them at their final name.
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// Events after which a name may hold other content than the file that arrived there. A name
// given up (moved away, deleted) holds nothing until one of these comes; the exchange that puts
// a download in place of an older file also moves that file away from the name.
constexpr uint32_t kReplacingEvents = IN_MOVED_TO | IN_CREATE | kContentEvents;

constexpr const char* kAlwaysWalk = "; jeder Durchlauf durchsucht den ganzen Sync-Ordner.";
constexpr const char* kNextWalks = "; der nächste Durchlauf durchsucht den ganzen Sync-Ordner.";

// Below company/ or user/: the only paths that ever go up.
bool in_area(std::string_view path) {
  return path.starts_with("company/") || path.starts_with("user/");
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// Drops everything below "dir/" from an ordered set or map ('0' follows '/'), so that "dir-2"
// is left alone.
template <typename Ordered>
void erase_below(Ordered& ordered, const std::string& dir) {
  ordered.erase(ordered.lower_bound(dir + "/"), ordered.lower_bound(dir + "0"));
}

std::string watch_failure_notice(int error) {
  if (error == ENOSPC) {
    return std::string(
               "Ordnerüberwachung: Die Grenze für überwachte Verzeichnisse ist erreicht "
               "(fs.inotify.max_user_watches)") +
           kAlwaysWalk;
  }
  return "Ordnerüberwachung: Ein Verzeichnis lässt sich nicht überwachen (" + os_error_message(error) + ")" +
         kAlwaysWalk;
}

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(const fs::path& folder, Options options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error{"Ordnerüberwachung nicht möglich: " + os_error_message(errno)};
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    return Error{"Ordnerüberwachung nicht möglich: " + os_error_message(error)};
  }
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(folder, std::move(options), fd, wake));
  {
    std::lock_guard lock(watcher->mutex_);
    watcher->watch_tree_locked("", false);
    if (watcher->root_wd_ < 0 && !watcher->degraded_) {
      watcher->degrade_locked("Ordnerüberwachung: Der Sync-Ordner lässt sich nicht überwachen" +
                              std::string(kAlwaysWalk));
    }
  }
  if (watcher->options_.read_in_background) {
    watcher->reader_ = std::jthread([raw = watcher.get()](std::stop_token stop) { raw->read_loop(stop); });
  }
  return watcher;
}

FolderWatcher::FolderWatcher(fs::path folder, Options options, int inotify_fd, int wake_fd)
    : folder_(std::move(folder)),
      options_(std::move(options)),
      inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      last_full_walk_(SteadyClock::now()),
      last_event_(SteadyClock::now()) {}

FolderWatcher::~FolderWatcher() {
  if (reader_.joinable()) {
    reader_.request_stop();
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    reader_.join();
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

fs::path FolderWatcher::absolute(const std::string& relative) const {
  return relative.empty() ? folder_ : folder_ / relative;
}

void FolderWatcher::read_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    std::lock_guard lock(mutex_);
    drain_locked();
  }
}

void FolderWatcher::drain_locked() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  bool any = false;
  for (;;) {
    const ssize_t got = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (got <= 0) break;  // EAGAIN: the queue is empty
    any = true;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      handle_event_locked(event->wd, event->mask, event->len > 0 ? std::string(event->name) : std::string());
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (any) changed_.notify_all();
}

void FolderWatcher::handle_event_locked(int wd, uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    last_event_ = SteadyClock::now();
    need_walk_locked("Ordnerüberwachung: Zu viele Änderungen auf einmal" + std::string(kNextWalks));
    lose_track_locked();
    // Lost events may have been the creation of directories: watch what is there now.
    watch_tree_locked("", false);
    return;
  }
  const auto known = path_of_wd_.find(wd);
  if (known == path_of_wd_.end()) return;  // a watch given up since the event was queued
  if (mask & IN_IGNORED) {
    handle_watch_gone_locked(wd);
    return;
  }
  const std::string dir = known->second;
  if (wd == root_wd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
    folder_lost_ = true;
    degrade_locked("Ordnerüberwachung: Der Sync-Ordner wurde verschoben, ersetzt oder gelöscht" +
                   std::string(kAlwaysWalk));
    return;
  }
  if (name.empty()) return;  // the directory itself: its parent's event tells what happened
  last_event_ = SteadyClock::now();
  const std::string path = join(dir, name);
  if (mask & IN_ISDIR) {
    handle_directory_event_locked(path, mask);
    return;
  }
  if (dir.empty() && name == kFolderMarkerName) return;  // every run checks it first anyway
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    links_.erase(path);
    outside_.erase(path);
  }
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    struct stat st {};
    if (!in_area(path)) {
      outside_.insert(path);
    } else if (::lstat(absolute(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      links_.insert(path);
    }
  }
  add_pending_locked(path, mask);
}

void FolderWatcher::handle_directory_event_locked(const std::string& path, uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    // A directory that arrives with files in it (moved in, unpacked, made with `mkdir -p`
    // and filled at once) had no watch while they came: what is there counts as changed.
    watch_tree_locked(path, true);
  } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    // Moved within the folder, its new name arrives as IN_MOVED_TO and is watched afresh.
    unwatch_tree_locked(path);
  } else if ((mask & IN_ATTRIB) && !wd_of_path_.contains(path)) {
    watch_tree_locked(path, true);  // a directory made readable that could not be watched
  }
}

void FolderWatcher::handle_watch_gone_locked(int wd) {
  const std::string path = path_of_wd_[wd];
  path_of_wd_.erase(wd);
  // Unwatched for a moment: what arrived below may have been written meanwhile.
  erase_below(arrivals_, path);
  if (auto mapped = wd_of_path_.find(path); mapped != wd_of_path_.end() && mapped->second == wd) {
    wd_of_path_.erase(mapped);
  }
  if (wd == root_wd_) {
    root_wd_ = -1;
    folder_lost_ = true;
    degrade_locked("Ordnerüberwachung: Der Sync-Ordner wurde verschoben, ersetzt oder gelöscht" +
                   std::string(kAlwaysWalk));
    return;
  }
  // The kernel dropped a watch on a directory still there: a file system unmounted from it,
  // which uncovers the directory below. Watch that one.
  struct stat st {};
  if (::lstat(absolute(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) watch_tree_locked(path, true);
}

void FolderWatcher::watch_tree_locked(const std::string& relative, bool report_files) {
  std::vector<std::string> dirs{relative};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    // The watch first, then the listing: a file created in between is listed, one created
    // after raises an event. Either way it is seen.
    if (add_one_watch_locked(dir)) list_directory_locked(dir, report_files, dirs);
  }
}

bool FolderWatcher::add_one_watch_locked(const std::string& relative) {
  const fs::path path = absolute(relative);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // gone or no directory
  if (!device_is_watchable_locked(path, st.st_dev)) {
    degrade_locked(
        "Ordnerüberwachung: Der Sync-Ordner liegt ganz oder teilweise auf einem Netz- oder "
        "FUSE-Laufwerk, dessen Änderungen nicht alle gemeldet werden" +
        std::string(kAlwaysWalk));
    return false;
  }
  const int wd = options_.add_watch ? options_.add_watch(inotify_fd_, path.c_str(), kWatchMask)
                                    : ::inotify_add_watch(inotify_fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    const int error = errno;
    // Gone since the lstat, or replaced by a file: its parent's events tell.
    if (error == ENOENT || error == ENOTDIR) return false;
    degrade_locked(watch_failure_notice(error));
    return false;
  }
  if (auto earlier = path_of_wd_.find(wd); earlier != path_of_wd_.end() && earlier->second != relative) {
    struct stat there {};
    const bool same_directory = ::lstat(absolute(earlier->second).c_str(), &there) == 0 &&
                                there.st_dev == st.st_dev && there.st_ino == st.st_ino;
    if (same_directory) {
      // One directory under two names (a bind mount inside the folder): the kernel reports
      // a change under one of them only.
      degrade_locked("Ordnerüberwachung: Ein Verzeichnis ist mehrfach im Sync-Ordner eingehängt" +
                     std::string(kAlwaysWalk));
      return false;
    }
    // Renamed while events were lost: the old name is stale.
    if (auto stale = wd_of_path_.find(earlier->second); stale != wd_of_path_.end() && stale->second == wd) {
      wd_of_path_.erase(stale);
    }
  }
  path_of_wd_[wd] = relative;
  wd_of_path_[relative] = wd;
  if (relative.empty()) root_wd_ = wd;
  return true;
}

void FolderWatcher::list_directory_locked(const std::string& relative, bool report_files,
                                          std::vector<std::string>& dirs) {
  DIR* listing = ::opendir(absolute(relative).c_str());
  if (listing == nullptr) return;  // unreadable: the walk cannot list it either
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    const std::string child = join(relative, name);
    if (type == DT_DIR) {
      dirs.push_back(child);
      continue;
    }
    if (relative.empty() && name == kFolderMarkerName) continue;
    if (!in_area(child)) {
      outside_.insert(child);
    } else if (type == DT_LNK) {
      links_.insert(child);
    }
    if (report_files) add_pending_locked(child, IN_CREATE);
  }
  ::closedir(listing);
}

void FolderWatcher::unwatch_tree_locked(const std::string& relative) {
  // The subtree in the ordered map: the directory itself, then everything below "dir/"
  // ('0' follows '/'), so that "dir-2" in between is left alone.
  const auto drop = [this](auto first, auto last) {
    for (auto it = first; it != last;) {
      const int wd = it->second;
      if (auto owner = path_of_wd_.find(wd); owner != path_of_wd_.end() && owner->second == it->first) {
        (void)::inotify_rm_watch(inotify_fd_, wd);
        path_of_wd_.erase(owner);
      }
      it = wd_of_path_.erase(it);
    }
  };
  if (auto self = wd_of_path_.find(relative); self != wd_of_path_.end()) drop(self, std::next(self));
  drop(wd_of_path_.lower_bound(relative + "/"), wd_of_path_.lower_bound(relative + "0"));
  erase_below(links_, relative);
  erase_below(outside_, relative);
  // Files below may be written while no watch sees them, and come back with the directory.
  erase_below(arrivals_, relative);
}

void FolderWatcher::add_pending_locked(const std::string& relative, uint32_t mask) {
  track_arrival_locked(relative, mask);
  if (fresh_.size() < options_.pending_limit) {
    fresh_[relative] |= mask;
  } else {
    fresh_.clear();
    wake_anyway_ = true;
  }
  // While a walk is due anyway, the list would go unused.
  if (walk_needed_ || degraded_) return;
  pending_[relative] |= mask;
  if (pending_.size() > options_.pending_limit) {
    need_walk_locked("Ordnerüberwachung: Mehr als " + std::to_string(options_.pending_limit) +
                     " Änderungen auf einmal" + kNextWalks);
  }
}

void FolderWatcher::need_walk_locked(const std::string& notice) {
  walk_needed_ = true;
  wake_anyway_ = true;
  pending_.clear();
  if (noticed_.insert(notice).second) notices_.push_back(notice);
}

void FolderWatcher::track_arrival_locked(const std::string& relative, uint32_t mask) {
  if (auto known = arrivals_.find(relative); known != arrivals_.end()) {
    known->second.since |= mask & kReplacingEvents;
    return;
  }
  // Only the kernel's own IN_MOVED_TO: a listing reports what it finds as created.
  if (mask != IN_MOVED_TO || !in_area(relative)) return;
  if (arrivals_.size() >= options_.pending_limit) {
    // Dropping this one alone would let a later arrival at the same name pass for it.
    lose_track_locked();
    return;
  }
  arrivals_.emplace(relative, Arrival{0, generation_});
}

void FolderWatcher::lose_track_locked() {
  ++epoch_;
  arrivals_.clear();
}

void FolderWatcher::degrade_locked(const std::string& notice) {
  lose_track_locked();
  if (!degraded_) degraded_ = notice;
  wake_anyway_ = true;
  pending_.clear();
  if (noticed_.insert(notice).second) notices_.push_back(notice);
}

bool FolderWatcher::device_is_watchable_locked(const fs::path& dir, dev_t device) {
  if (auto known = watchable_devices_.find(device); known != watchable_devices_.end()) return known->second;
  bool watchable = false;
  if (options_.events_complete_at) {
    watchable = options_.events_complete_at(dir);
  } else if (const auto trust = file_system_trust_at(dir)) {
    watchable = trust->events_complete;
  }
  watchable_devices_.emplace(device, watchable);
  return watchable;
}

bool FolderWatcher::is_quiet_own_write_locked(const std::string& relative, uint32_t mask) const {
  const auto own = own_writes_.find(relative);
  if (own == own_writes_.end() || (mask & kContentEvents) != 0) return false;
  const auto now = file_stamp(absolute(relative));
  return now && *now == own->second.stamp;
}

bool FolderWatcher::user_changes_locked() {
  if (wake_anyway_) return true;
  for (const auto& [path, fresh_mask] : fresh_) {
    // Files beside the two areas are never uploaded: no reason for a run.
    if (!in_area(path)) continue;
    uint32_t mask = fresh_mask;
    if (auto seen = pending_.find(path); seen != pending_.end()) mask |= seen->second;
    if (is_quiet_own_write_locked(path, mask)) continue;
    struct stat st {};
    // Gone again (a deletion, which sends nothing; a temporary file renamed into place,
    // whose final name has an event of its own), or a directory: nothing for a run.
    if (::lstat(absolute(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return true;
  }
  return false;
}

bool FolderWatcher::wait_for_change(SteadyClock::time_point deadline, std::chrono::milliseconds quiet,
                                    std::stop_token stop) {
  // Without the reading thread nobody wakes the wait: it looks at the queue in short steps.
  const auto slice = std::chrono::milliseconds(options_.read_in_background ? 3'600'000 : 20);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    drain_locked();
    const auto now = SteadyClock::now();
    if (!fresh_.empty() || wake_anyway_) {
      const auto settled_at = last_event_ + quiet;
      if (now >= settled_at) {
        const bool user = user_changes_locked();
        fresh_.clear();
        wake_anyway_ = false;
        if (user) return true;
        continue;
      }
      if (now >= deadline) return false;
      changed_.wait_until(lock, stop, std::min({settled_at, deadline, now + slice}), [] { return false; });
      continue;
    }
    if (now >= deadline) return false;
    changed_.wait_until(lock, stop, std::min(deadline, now + slice),
                        [this] { return !fresh_.empty() || wake_anyway_; });
  }
  return false;
}

bool FolderWatcher::has_user_changes() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return user_changes_locked();
}

std::optional<std::vector<std::string>> FolderWatcher::take_changes() {
  std::lock_guard lock(mutex_);
  drain_locked();
  const auto now = SteadyClock::now();
  const bool walk = walk_needed_ || degraded_ || links_.size() + outside_.size() > options_.pending_limit ||
                    now - last_full_walk_ >= options_.full_walk_interval;
  std::optional<std::vector<std::string>> changes;
  if (walk) {
    walk_needed_ = false;
    last_full_walk_ = now;
  } else {
    changes.emplace();
    changes->reserve(pending_.size() + links_.size() + outside_.size());
    for (const auto& [path, mask] : pending_) {
      if (!is_quiet_own_write_locked(path, mask) && !links_.contains(path) && !outside_.contains(path)) {
        changes->push_back(path);
      }
    }
    changes->insert(changes->end(), links_.begin(), links_.end());
    changes->insert(changes->end(), outside_.begin(), outside_.end());
    std::sort(changes->begin(), changes->end());
  }
  pending_.clear();
  fresh_.clear();
  wake_anyway_ = false;
  // A write is noted after its rename, so its events may come in the take after the note at
  // the latest; older notes go.
  ++generation_;
  const auto expired = [this](const auto& entry) { return entry.second.generation + 2 <= generation_; };
  std::erase_if(own_writes_, expired);
  std::erase_if(arrivals_, expired);
  return changes;
}

void FolderWatcher::require_full_walk() {
  std::lock_guard lock(mutex_);
  walk_needed_ = true;
  pending_.clear();
}

void FolderWatcher::report_again(const std::string& relative) {
  std::lock_guard lock(mutex_);
  last_event_ = SteadyClock::now();
  add_pending_locked(relative, IN_MODIFY);
  changed_.notify_all();
}

uint64_t FolderWatcher::own_write_mark() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return epoch_;
}

void FolderWatcher::note_own_write(const fs::path& path, const FileStamp& stamp,
                                   std::optional<uint64_t> mark) {
  const fs::path relative = path.lexically_relative(folder_);
  if (relative.empty() || *relative.begin() == "..") return;
  std::lock_guard lock(mutex_);
  // Bounded like the pending set; a note dropped only costs the pass a look at the file.
  if (own_writes_.size() >= options_.pending_limit) return;
  own_writes_[relative.generic_string()] = OwnWrite{stamp, generation_, mark};
}

bool FolderWatcher::vouches_locked(const std::string& relative, const OwnWrite& own,
                                   int64_t settled_before) const {
  if (!own.mark || *own.mark != epoch_) return false;
  // Too young: a write in the rename's clock tick could still come without moving the stamp.
  if (own.stamp.mtime_ns >= settled_before || own.stamp.ctime_ns >= settled_before) return false;
  const auto arrival = arrivals_.find(relative);
  return arrival != arrivals_.end() && arrival->second.since == 0;
}

void FolderWatcher::forget_vouched_locked(const std::string& relative) {
  own_writes_.erase(relative);
  arrivals_.erase(relative);
  fresh_.erase(relative);
  pending_.erase(relative);
}

FolderWatcher::Vouched FolderWatcher::vouch_for_own_writes(std::chrono::nanoseconds settled) {
  std::lock_guard lock(mutex_);
  Vouched vouched;
  // Taken before the queue is read: a write finished by then has its event in the queue.
  vouched.judged_at_ns = wall_clock_ns();
  drain_locked();
  if (degraded_) return vouched;
  const int64_t settled_before = vouched.judged_at_ns - settled.count();
  for (const auto& [relative, own] : own_writes_) {
    if (vouches_locked(relative, own, settled_before)) vouched.writes.push_back({relative, own.stamp});
  }
  for (const auto& write : vouched.writes) forget_vouched_locked(write.relative);
  return vouched;
}

std::vector<std::string> FolderWatcher::take_notices() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return std::exchange(notices_, {});
}

bool FolderWatcher::folder_lost() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return folder_lost_;
}

bool FolderWatcher::degraded() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return degraded_.has_value();
}

std::optional<std::string> FolderWatcher::degraded_reason() {
  std::lock_guard lock(mutex_);
  drain_locked();
  return degraded_;
}

}  // namespace orbitfolio
