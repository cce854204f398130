#include "sync_engine/sync_engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/file_stamp.hpp"
#include "common/fs_util.hpp"
#include "common/os_error.hpp"
#include "common/secrets.hpp"
#include "config/secret_store.hpp"
#include "sync_engine/folder_watcher.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {

namespace {

// Held for the length of a run so that two processes (the desktop program and the command
// line tool) never sync at the same time. It is the same file for every program of the user.
class RunLock {
 public:
  // Empty when another process holds the lock; an error when the lock file cannot be opened
  // at all, since a run that went ahead without it could overlap another.
  static Result<std::optional<RunLock>> try_acquire() {
    const auto path = AppConfig::config_path().parent_path() / "sync.lock";
    (void)create_private_dir(path.parent_path());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A lock file left by another user (a run under sudo, say) still locks when it can only
    // be read: flock needs no write access.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return Error{"Sperrdatei " + path.string() + " lässt sich nicht öffnen: " + os_error_message(errno)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return std::optional<RunLock>{};
    }
    return std::optional<RunLock>{RunLock(fd)};
  }
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_;
};

// When a run last read every file in full, whatever the stamps said (Unix seconds).
constexpr const char* kLastFullReadKey = "last_full_read_at";

// The secret that marks temporary download files as this installation's own. Written at once:
// files named with a key that a killed run never recorded could not be told from the user's.
Result<std::string> partial_download_key(CacheIndex& index) {
  constexpr const char* kKey = "partial_download_key";
  auto stored = index.get_text(kKey);
  if (!stored) return Error{stored.error()};
  if (*stored && !(*stored)->empty()) return **stored;
  const std::string key = random_hex(64);
  if (auto put = index.put_text(kKey, key); !put) return Error{put.error()};
  if (auto committed = index.commit(); !committed) return Error{committed.error()};
  return key;
}

// Ignored and repaired files are named only when there were any, so that the usual summary
// keeps its form.
std::string summary(const SyncProgress& p) {
  std::string text = "OK – " + std::to_string(p.processed.load()) + " Änderungen verarbeitet (" +
                     std::to_string(p.skipped.load()) + " übersprungen, " + std::to_string(p.errors.load()) +
                     " Fehler";
  if (p.ignored > 0) text += ", " + std::to_string(p.ignored.load()) + " ignoriert";
  if (p.repaired > 0) text += ", " + std::to_string(p.repaired.load()) + " beschädigt und neu geladen";
  return text + ")";
}

// Until the run ends, every batch of the index commits only after the folder's changes are
// durable; at the end the last batch goes the same way, while the folder is still open.
class DurableIndexBatches {
 public:
  DurableIndexBatches(CacheIndex& index, const SyncRoot& root) : index_(index) {
    index_.set_before_commit([&root] { return root.flush_if_changed(); });
  }
  ~DurableIndexBatches() {
    (void)index_.commit();
    index_.set_before_commit({});
  }
  DurableIndexBatches(const DurableIndexBatches&) = delete;
  DurableIndexBatches& operator=(const DurableIndexBatches&) = delete;

 private:
  CacheIndex& index_;
};

// Tells the progress record how many files the run read, however the run ends.
class CountedReads {
 public:
  CountedReads(const ContentCheck& content, SyncProgress& progress)
      : content_(content), progress_(progress) {}
  ~CountedReads() { progress_.files_read = content_.files_read(); }
  CountedReads(const CountedReads&) = delete;
  CountedReads& operator=(const CountedReads&) = delete;

 private:
  const ContentCheck& content_;
  SyncProgress& progress_;
};

}  // namespace

SyncEngine::SyncEngine(AppConfig config, std::shared_ptr<SyncProgress> progress, SyncEnvironment environment)
    : config_(std::move(config)), progress_(std::move(progress)), environment_(std::move(environment)) {
  if (!environment_.read_token) environment_.read_token = app_password;
}

std::optional<Result<std::string>> SyncEngine::try_full_sync() {
  if (progress_->running) return std::nullopt;
  auto lock = RunLock::try_acquire();
  if (!lock) return Result<std::string>{Error{lock.error()}};
  if (!*lock) return std::nullopt;
  if (!progress_->try_begin_run()) return std::nullopt;

  Result<std::string> result = do_full_sync();
  // A cancel cuts a transfer off, and the request then fails in its own words; the user only
  // needs to know that the run stopped because they asked.
  if (!result && progress_->cancel_requested) result = Error{kCancelledMessage};
  if (!result) {
    if (progress_->cancel_requested) {
      progress_->set_phase("cancelled");
    } else {
      progress_->set_phase("error");
      progress_->set_message(result.error());
    }
  } else {
    progress_->set_phase("done");
  }
  progress_->running = false;
  return result;
}

Result<std::string> SyncEngine::full_sync() {
  auto outcome = try_full_sync();
  if (!outcome) return Error{kAlreadyRunningMessage};
  return std::move(*outcome);
}

Result<std::string> SyncEngine::do_full_sync() {
  failed_this_run_.clear();
  const int64_t run_started_ns = wall_clock_ns();
  auto token = environment_.read_token(config_);

  auto index = CacheIndex::open();
  if (!index) return Error{index.error()};
  auto claim = claim_sync_folder(*index, config_);
  if (!claim) return Error{claim.error()};
  // A folder taken up afresh reads the feed from the start until one of its runs ends cleanly:
  // the old folder's position must not survive a first run that fails.
  if (claim->fresh && environment_.live_config)
    (void)environment_.live_config->record_feed_position(config_, 0);
  auto key = partial_download_key(*index);
  if (!key) return Error{key.error()};
  auto root = SyncRoot::open(config_.local_folder);
  if (!root) return Error{root.error()};
  const DurableIndexBatches durable(*index, *root);
  auto excluded = ExcludeList::load(ExcludeList::user_file_path());
  if (!excluded) {
    return Error{"Ausnahmeliste " + ExcludeList::user_file_path().string() +
                 " lässt sich nicht lesen: " + excluded.error()};
  }

  HttpOptions http = environment_.http;
  // A cancel stops a transfer under way, not only the next entry: a trickling body could
  // otherwise hold the run for minutes.
  http.should_cancel = [progress = progress_] { return progress->cancel_requested.load(); };
  http.partial_download_key = *key;
  ApiClient api(environment_.base_url, token ? *token : std::string(), config_.customer_id, std::move(http));
  if (token) secure_wipe(*token);  // the client holds its own copy, and wipes it at the end

  auto feed = fetch_feed(api, claim->fresh ? 0 : config_.last_seen_revision);
  if (!feed) return Error{feed.error()};
  FolderGeneration generation(*index, config_, *claim);
  // An entry may change the folder; an empty feed leaves the remote pass nothing to do.
  if (feed->summary.entries > 0) {
    if (auto advanced = generation.before_change(); !advanced) return Error{advanced.error()};
  }
  progress_->total = feed->summary.entries;

  auto full_read = due_for_full_read(*index);
  if (!full_read) return Error{full_read.error()};
  ContentCheck content(*index, environment_.stamps, *full_read, run_started_ns);
  const CountedReads counted(content, *progress_);
  if (const auto watcher = environment_.watcher) {
    own_write_mark_ = watcher->own_write_mark();
    vouches_asked_at_ = std::chrono::steady_clock::now();
    content.set_write_observer([this, watcher](const auto& path, const auto& stamp) {
      watcher->note_own_write(path, stamp, own_write_mark_);
    });
  }
  // A feed of one entry has nothing to overlap with.
  std::optional<DownloadsAhead> ahead;
  if (feed->summary.entries > 1) ahead.emplace(api);
  Run run{api, *index, content, *key, *root, *excluded, generation, ahead ? &*ahead : nullptr};

  Result<void> remote_outcome;
  const bool clean = remote_pass(run, feed->body, remote_outcome);
  // Its thread and connection are not kept through the local pass.
  run.ahead = nullptr;
  ahead.reset();
  if (!remote_outcome) return Error{remote_outcome.error()};
  // Every entry is in place: the next run only needs what comes after this position. A run
  // with failed entries keeps the old position so that they come again. The rows go to disk
  // first, so that a position on disk never runs ahead of them.
  if (clean) {
    if (auto committed = index->commit(); !committed) return Error{committed.error()};
    advance_feed_position(feed->summary.current_revision);
  }

  progress_->set_phase("uploading");
  progress_->set_current("");
  if (auto pushed = push_watched_or_walked(run, *full_read); !pushed) return Error{pushed.error()};
  if (*full_read) {
    if (auto noted = index->put_number(kLastFullReadKey, Clock::now_unix()); !noted)
      return Error{noted.error()};
  }
  if (auto committed = index->commit(); !committed) return Error{committed.error()};
  return summary(*progress_);
}

Result<SyncEngine::CheckedFeed> SyncEngine::fetch_feed(ApiClient& api, int64_t since) {
  auto body = api.fetch_changes(since, CacheIndex::default_path().parent_path());
  if (!body) return Error{body.error()};
  // Read once in full before any entry is applied: a body that breaks off half-way must not
  // leave half its changes done.
  auto summary = body->read(nullptr);
  if (!summary) return Error{summary.error()};
  // A service restored to an older state counts its changes up from below our position
  // again; asked from our position it would never show them.
  if (since > 0 && summary->current_revision < since) return fetch_feed(api, 0);
  return CheckedFeed{std::move(*body), *summary};
}

Result<bool> SyncEngine::due_for_full_read(CacheIndex& index) const {
  if (environment_.verify) return true;
  auto last = index.get_number(kLastFullReadKey);
  if (!last) return Error{last.error()};
  const auto interval = std::chrono::duration_cast<std::chrono::seconds>(kFullReadInterval).count();
  return !*last || Clock::now_unix() - **last >= interval;
}

void SyncEngine::advance_feed_position(int64_t current_revision) {
  if (!environment_.live_config) return;
  // A failed save only costs a longer feed next time.
  (void)environment_.live_config->record_feed_position(config_, current_revision);
}

}  // namespace orbitfolio
