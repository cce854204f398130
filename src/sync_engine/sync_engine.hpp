#pragma once

// One synchronisation run (remote changes down, local changes up, conflict copies) and the
// background loop. A run executes on the calling thread from start to end; its progress goes
// into the shared record, which other threads read and in which they may request a cancel.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "api_client/api_client.hpp"
#include "api_client/downloads_ahead.hpp"
#include "config/app_config.hpp"
#include "config/shared_config.hpp"
#include "db/cache_index.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/content_check.hpp"
#include "sync_engine/exclude_list.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/progress.hpp"
#include "sync_engine/sync_root.hpp"

namespace orbitfolio {

class FolderWalk;
class IndexCursor;

class FolderWatcher;
class FolderGeneration;

inline constexpr const char* kCancelledMessage = "vom Nutzer abgebrochen";
inline constexpr const char* kAlreadyRunningMessage = "Sync läuft bereits.";
inline constexpr std::chrono::seconds kBackgroundInterval{30};
// A file whose ctime is younger than this waits: an editor that saves in several steps (write,
// then rename, or write in pieces) must not have a half-saved version sent, and the temporary
// name of a rename-save is gone by then. A run waits once for its young files at the end of its
// local pass; one that is still being written then goes up next run.
inline constexpr std::chrono::milliseconds kSettleTime{2000};
// A run reads every file in full, whatever its stamp says, when the last such run is this old.
inline constexpr std::chrono::hours kFullReadInterval{24};

// What a run needs from its surroundings; tests replace the service and the token source.
struct SyncEnvironment {
  std::string base_url;
  HttpOptions http;
  // Reads the token for the run's account; the default asks the Secret Service.
  std::function<Result<std::string>(const AppConfig&)> read_token;
  // The live configuration, so that a clean run can record how far it read the change feed.
  // May be empty: then the position is never advanced.
  std::shared_ptr<SharedConfig> live_config;
  // When a file's stamp may vouch for its content; tests coarsen the stamps.
  StampRules stamps;
  // Read every file in full in this run, whatever the stamps say.
  bool verify = false;
  // How long a file must have been left alone before it goes up; tests that write and sync at
  // once set it to zero.
  std::chrono::milliseconds settle = kSettleTime;
  // The folder watcher of the background loop, when one runs: it is told of the run's own
  // writes and vouches for those nobody touched since, and says whether the local pass may
  // visit only the paths it reported.
  std::shared_ptr<FolderWatcher> watcher;
};

class SyncEngine {
 public:
  SyncEngine(AppConfig config, std::shared_ptr<SyncProgress> progress, SyncEnvironment environment);

  // One run, unless another holds the running flag (then nullopt and nothing happens).
  // Success is the summary "OK – {} Änderungen verarbeitet ({} übersprungen, {} Fehler)".
  std::optional<Result<std::string>> try_full_sync();
  // The same, answering "Sync läuft bereits." when another run is going.
  Result<std::string> full_sync();

  // What one run works with; the passes take it whole.
  struct Run {
    ApiClient& api;
    CacheIndex& index;
    ContentCheck& content;
    const std::string& partial_download_key;  // tells our leftover temporary files
    const SyncRoot& root;                     // where every download is written
    const ExcludeList& excluded;              // names that never go up
    FolderGeneration& generation;             // counted up before the run's first change
    DownloadsAhead* ahead = nullptr;          // small bodies fetched ahead of their turn, if any
  };

  // The parts of a run.
  Result<std::string> do_full_sync();
  // `ahead`: the ticket under which the entry's body was asked for ahead of its turn.
  Result<void> apply_remote_change(Run& run, const ChangeEntry& entry,
                                   std::optional<uint64_t> ahead = std::nullopt);
  Result<void> push_local_changes(Run& run);
  // The local pass over the given paths only (relative to the folder, as a folder watcher
  // reports them), each judged as the walk would judge it.
  Result<void> push_reported_changes(Run& run, const std::vector<std::string>& paths);
  // The local pass as the watcher allows: its reported paths while it vouches for them,
  // otherwise (no watcher, a run that reads every file, a walk due) the whole walk.
  Result<void> push_watched_or_walked(Run& run, bool read_everything);

 private:
  bool remote_pass(Run& run, const FeedBody& feed, Result<void>& outcome);
  bool apply_logged(Run& run, const ChangeEntry& entry, std::optional<uint64_t> ahead);
  // Asks for the entry's body ahead of its turn where its own request would be an unconditional
  // one for a small file the folder never held: nothing stands at its place, no row names it.
  // Everything is judged again at its turn.
  std::optional<uint64_t> ask_ahead(Run& run, const ChangeEntry& entry);
  // The entry's body: the one fetched ahead when it can stand in for the request, else fetched now.
  Result<std::variant<NotModified, FetchedFile>> fetch_body(Run& run, const std::string& logical,
                                                            const DownloadTarget& target,
                                                            const std::optional<std::string>& tag,
                                                            std::optional<uint64_t> ahead);
  struct WalkedFile {
    std::filesystem::path path;
    bool is_link = false;
  };
  // What the walk has ready for the file it hands to push_walked_file: its row, read along the
  // index in the walk's order, and its lstat, taken ahead on the walk's helper thread. Both only
  // spare work; without them the row is looked up and the stat taken on the spot.
  struct ReadAhead {
    IndexCursor* rows = nullptr;
    FolderWalk* walk = nullptr;
  };
  // One entry of the walk that is no directory: passed over, ignored, skipped with a
  // diagnostic, left for later while it is being written, or compared with its row and pushed.
  Result<void> push_walked_file(Run& run, const std::filesystem::path& folder, const WalkedFile& file,
                                ReadAhead ahead);
  Result<void> push_local_file(Run& run, const std::string& logical, const WalkedFile& file,
                               const FileStamp& seen, const RowWithStamp& known,
                               const ContentCheck::Opener& open);
  void begin_local_pass();
  // The run's downloads that the folder watcher vouches nobody wrote to since their rename:
  // their stamp records are renewed, so that no later pass (a walk, the next start-up's walk
  // included) reads them once more. Asked before the local pass, and about once a second while
  // downloads come in, which also keeps the watcher's notes few.
  Result<void> renew_vouched_writes(Run& run);
  Result<void> renew_vouched_writes_now_and_then(Run& run);
  // Right before a download is put in place: the watcher first reads what it has not read yet
  // (the creation of a directory this run just made, say), so that the directory is watched
  // before the rename and the rename's own event can vouch for the file.
  void mark_before_own_write();
  // The files left for later by the walk, once they have settled.
  Result<void> push_settled_files(Run& run, const std::filesystem::path& folder);
  // What a file whose digest differs from its row's tag is: an edit, or no edit at all.
  enum class LocalChange { kNone, kEdit, kDamage, kWentBack };
  Result<LocalChange> judge_local_change(Run& run, const std::string& logical, const FileStamp& seen,
                                         const RowWithStamp& known, const std::string& digest,
                                         const ContentCheck::Opener& open);
  Result<void> upload_edit(Run& run, const std::string& logical, const std::filesystem::path& path,
                           const std::optional<IndexEntry>& row, const ContentCheck::Opener& open,
                           const std::string& digest);
  // The service's version goes to `path`; what stood there is kept by `rule` (a refused upload,
  // a damaged file, a file gone back in time).
  Result<void> take_service_version(Run& run, const std::string& logical, const std::filesystem::path& path,
                                    const std::string& ours, Displaced rule,
                                    const std::optional<FileStamp>& read);
  struct CheckedFeed {
    FeedBody body;
    FeedSummary summary;
  };
  Result<CheckedFeed> fetch_feed(ApiClient& api, int64_t since);
  Result<bool> due_for_full_read(CacheIndex& index) const;
  void advance_feed_position(int64_t current_revision);

  AppConfig config_;
  std::shared_ptr<SyncProgress> progress_;
  SyncEnvironment environment_;
  // Paths whose feed entry failed in this run. A local file there without an index row would
  // go up and could meet the service's version that could not be fetched; it waits for the
  // run that retries the entry.
  std::unordered_set<std::string> failed_this_run_;
  // Files the walk met while they were still being written, and whether this is the pass over
  // them that follows the wait.
  std::vector<WalkedFile> unsettled_;
  std::vector<WalkedFile> still_unsettled_;  // still being written after the wait
  int64_t youngest_unsettled_ns_ = 0;
  bool settling_ = false;
  // The watcher's mark taken before the downloads it goes with, renewed whenever no download
  // is under way.
  std::optional<uint64_t> own_write_mark_;
  std::chrono::steady_clock::time_point vouches_asked_at_;
};

// The background loop: every `interval` after the end of the previous cycle, a run with the
// live configuration when it is signed in and no other run is going; failures go to stderr
// as "Sync-Fehler: {}". Returns when `stop` is requested. `before_cycle`, when given, runs at the
// start of every cycle (a headless daemon re-reads config.json there). Without a folder
// watcher; background_loop.hpp has the loop with one.
void run_forever(std::shared_ptr<SyncProgress> progress, std::shared_ptr<SharedConfig> config,
                 SyncEnvironment environment, std::stop_token stop,
                 std::chrono::milliseconds interval = kBackgroundInterval,
                 const std::function<void()>& before_cycle = {});

}  // namespace orbitfolio
