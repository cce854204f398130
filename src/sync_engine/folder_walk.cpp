#include "sync_engine/folder_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace orbitfolio {

namespace fs = std::filesystem;

// One entry of a listing; `key` is what it sorts by.
struct FolderWalk::Listed {
  std::string name;
  std::string key;
  bool is_dir = false;
  bool is_link = false;
};

// The `lstat`s of one listing's files, each taken once, by whichever thread claims it first.
struct StatBatch {
  enum : uint8_t { kFree, kTaking, kTaken };
  explicit StatBatch(std::vector<std::string> paths_in)
      : paths(std::move(paths_in)),
        results(paths.size()),
        errors(paths.size()),
        state(std::make_unique<std::atomic<uint8_t>[]>(paths.size())) {}

  // Takes the stat of entry i unless another thread has claimed it; true when this call did.
  bool take(size_t i) {
    uint8_t expected = kFree;
    if (!state[i].compare_exchange_strong(expected, kTaking, std::memory_order_acq_rel)) return false;
    errors[i] = ::lstat(paths[i].c_str(), &results[i]) == 0 ? 0 : errno;
    state[i].store(kTaken, std::memory_order_release);
    return true;
  }

  std::vector<std::string> paths;  // empty for entries that are not stat'ed (directories)
  std::vector<struct stat> results;
  std::vector<int> errors;
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::atomic<size_t> reached{0};  // entries before it the walk has handed out
  std::atomic<bool> done{false};   // the walk has left this listing
};

struct FolderWalk::Level {
  fs::path dir;
  std::vector<Listed> entries;
  size_t next = 0;
  std::shared_ptr<StatBatch> stats;
};

// The helper thread: works on the newest listing, which is the one the walk is in, from the
// walk's position on; an older one only once the newer ones are done.
class FolderWalk::StatAhead {
 public:
  StatAhead() : thread_([this] { run(); }) {}
  ~StatAhead() {
    {
      std::lock_guard guard(lock_);
      stop_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(std::shared_ptr<StatBatch> batch) {
    {
      std::lock_guard guard(lock_);
      batches_.push_back(std::move(batch));
      posted_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      // Listings the walk has left are dropped; their remaining stats are of no use.
      while (!batches_.empty() && batches_.back()->done.load(std::memory_order_acquire)) batches_.pop_back();
      if (stop_.load(std::memory_order_acquire)) return;
      if (batches_.empty()) {
        wake_.wait(guard);
        continue;
      }
      auto batch = batches_.back();
      const uint64_t posted = posted_.load(std::memory_order_acquire);
      guard.unlock();
      work_on(*batch, posted);
      guard.lock();
      if (posted_.load(std::memory_order_acquire) == posted && !batches_.empty() &&
          batches_.back() == batch) {
        batches_.pop_back();
      }
    }
  }

  // From the walk's position on, until the batch is done, the walk has left it, a newer listing
  // came or the walk ends. Entries behind the walk are never stat'ed: it passed them over.
  void work_on(StatBatch& batch, uint64_t posted) {
    for (size_t i = batch.reached.load(std::memory_order_acquire); i < batch.paths.size(); ++i) {
      if (batch.done.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire) ||
          posted_.load(std::memory_order_acquire) != posted) {
        return;
      }
      if (!batch.paths[i].empty()) batch.take(i);
    }
  }

  std::mutex lock_;  // guards batches_; posted_ and stop_ change under it too, for the wait
  std::condition_variable wake_;
  std::vector<std::shared_ptr<StatBatch>> batches_;
  std::atomic<uint64_t> posted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

namespace {

// The type of an entry, from the listing or, where the file system gives none, from an lstat
// of its own; nullopt for an entry gone since it was listed.
std::optional<std::pair<bool, bool>> dir_or_link(const fs::path& dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return std::pair{true, false};
    case DT_LNK:
      return std::pair{false, true};
    case DT_UNKNOWN:
      break;
    default:
      return std::pair{false, false};
  }
  struct stat st {};
  if (::lstat((dir / entry.d_name).c_str(), &st) != 0) return std::nullopt;
  return std::pair{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
}

}  // namespace

FolderWalk::FolderWalk(fs::path root)
    : pending_(std::move(root)), stat_ahead_(std::make_unique<StatAhead>()) {}

FolderWalk::~FolderWalk() {
  for (auto& level : levels_) level.stats->done.store(true, std::memory_order_release);
}

bool FolderWalk::enter(const fs::path& dir, int& error) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    error = errno;
    return false;
  }
  Level level{dir, {}, 0, nullptr};
  while (const dirent* entry = ::readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const auto type = dir_or_link(dir, *entry);
    if (!type) continue;
    Listed listed{entry->d_name, entry->d_name, type->first, type->second};
    if (listed.is_dir) listed.key.push_back('/');
    level.entries.push_back(std::move(listed));
  }
  ::closedir(handle);
  std::sort(level.entries.begin(), level.entries.end(),
            [](const Listed& a, const Listed& b) { return a.key < b.key; });
  std::vector<std::string> paths;
  paths.reserve(level.entries.size());
  for (const auto& listed : level.entries)
    paths.push_back(listed.is_dir ? std::string() : (dir / listed.name).native());
  level.stats = std::make_shared<StatBatch>(std::move(paths));
  stat_ahead_->post(level.stats);
  levels_.push_back(std::move(level));
  return true;
}

std::optional<FolderWalk::Entry> FolderWalk::next() {
  if (pending_) {
    const fs::path dir = std::move(*pending_);
    pending_.reset();
    int error = 0;
    if (!enter(dir, error)) return Entry{dir, true, false, error};
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      level.stats->done.store(true, std::memory_order_release);
      levels_.pop_back();
      continue;
    }
    const Listed& listed = level.entries[level.next++];
    level.stats->reached.store(level.next, std::memory_order_release);
    fs::path path = level.dir / listed.name;
    if (listed.is_dir) pending_ = path;
    return Entry{std::move(path), listed.is_dir, listed.is_link, 0};
  }
  return std::nullopt;
}

void FolderWalk::skip_children() {
  pending_.reset();
}

FolderWalk::Stat FolderWalk::stat_of_current() {
  Level& level = levels_.back();
  StatBatch& batch = *level.stats;
  const size_t i = level.next - 1;
  Stat taken;
  taken.ahead = !batch.take(i);
  // Claimed by the helper: its lstat of this entry is under way or done.
  while (batch.state[i].load(std::memory_order_acquire) != StatBatch::kTaken) std::this_thread::yield();
  taken.st = batch.results[i];
  taken.error = batch.errors[i];
  return taken;
}

}  // namespace orbitfolio
