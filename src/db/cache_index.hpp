#pragma once

// Cache of what the last sync knew about each logical path: cache_index.db beside config.json.
// One connection per sync run; every call holds the connection lock for one statement.
//
// Writes are grouped: the first call opens a transaction, which commits after a few hundred
// rows or a second, on commit(), and when the index is destroyed. A process killed in between
// loses the rows of that batch only; callers commit before they record anything that relies
// on the rows (the feed position), and a lost row only ever makes the next run look at the
// file again. Reads share the open transaction, so a walk over many files pays SQLite's lock
// round once a second instead of once a file.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_stamp.hpp"
#include "common/result.hpp"

namespace orbitfolio {

struct IndexEntry {
  std::string relative_path;
  std::string etag;  // empty text: no tag
  int64_t revision = 0;
  int64_t size = 0;
  int64_t local_mtime = 0;
  int64_t server_mtime = 0;
  bool is_dir = false;

  bool operator==(const IndexEntry&) const = default;
};

// The content digest of a file as it was when its stamp was taken, and when that was (wall
// clock, ns): while the file's stamp is unchanged its content is too, unless the file was
// written within the file system's time stamp resolution of that moment.
struct StampRecord {
  FileStamp stamp;
  std::string sha1;
  int64_t taken_at_ns = 0;

  bool operator==(const StampRecord&) const = default;
};

// A version of a file that was synced at some time: its digest and the mtime the file had
// then, here.
struct SyncedVersion {
  std::string sha1;
  int64_t mtime_ns = 0;

  bool operator==(const SyncedVersion&) const = default;
};

// A path's row and the stamp recorded for it, as one lookup gives them.
struct RowWithStamp {
  std::optional<IndexEntry> row;
  // Only looked for where there is a row: a file without one goes up, and is read for that.
  std::optional<StampRecord> stamp;
};

// A row met by an ordered scan: what `get_with_stamp` answers for its path (an error for a
// malformed row, which only the caller that asks for the path is given).
struct ScannedRow {
  Result<RowWithStamp> found;
  std::string error_path;  // the path of a malformed row; a sound row's is in found->row

  const std::string& path() const { return found ? found->row->relative_path : error_path; }
};

class CacheIndex {
 public:
  // A batch commits once it holds this many written rows, or is this old. A batch that records
  // downloads first pays a flush of the folder's file system (about 15 ms on a busy disk), so
  // the row bound is what sets the number of flushes while downloads stream in: 1,024 rows are
  // about 200 downloads, 50 flushes for 10,000 files. A kill loses at most this batch, whose
  // files the next run recognises by content.
  static constexpr int kBatchRows = 1024;
  static constexpr std::chrono::milliseconds kBatchAge{1000};

  // Opens cache_index.db in the configuration directory: creates the directory, the file and
  // its tables when missing and keeps existing rows. Errors carry SQLite's message.
  static Result<CacheIndex> open();
  // The same at an explicit file path.
  static Result<CacheIndex> open_at(const std::filesystem::path& file);
  static std::filesystem::path default_path();

  // No row is an empty optional. A NULL number, a non-integer column or an is_dir outside 32
  // bits is an error naming the column.
  Result<std::optional<IndexEntry>> get(std::string_view logical_path) const;
  // The row, as `get` gives it, and its stamp, as `get_stamp` gives it, in one lookup.
  Result<RowWithStamp> get_with_stamp(std::string_view logical_path) const;
  // Up to `limit` rows of `entries` with their stamps, in byte order of their paths (the order
  // std::string compares in), from the first path at or after `from`: one seek and a read along
  // the primary key, where a lookup per path pays the descent from the root each time. Fewer
  // than `limit` rows: there are no more. Paths stored as anything but text are left out, as no
  // lookup by a text path can find them.
  Result<std::vector<ScannedRow>> rows_from(std::string_view from, int limit) const;
  // Moves whenever rows read earlier may no longer be what the index holds: at every write
  // through this index and at the end of every batch (rolled back, or committed, after which
  // another process may write). Rows read while it stays the same are still current.
  uint64_t epoch() const;
  // Inserts or replaces the row; last_synced_at is taken from the clock here.
  Result<void> upsert(const IndexEntry& entry);
  // Deleting a path without a row succeeds. The path's stamp goes with it.
  Result<void> remove(std::string_view logical_path);

  // The stamp last recorded for a path; a malformed row reads as none (it only costs a read).
  Result<std::optional<StampRecord>> get_stamp(std::string_view logical_path) const;
  Result<void> put_stamp(std::string_view logical_path, const StampRecord& record);
  // Moves the moment the path's stamp counts as taken to `taken_at_ns`, when its recorded stamp
  // is `stamp` and was taken earlier: for a file that someone can vouch was not written to
  // since its stamp was recorded (the folder watcher). Anything else is left as it is.
  Result<void> renew_stamp(std::string_view logical_path, const FileStamp& stamp, int64_t taken_at_ns);

  // The content digest of the version last synced at a path (what a download wrote or an
  // upload sent), whatever tag the service gave it: tells synced content from local work
  // also where the tag is empty, weak or not a digest. Goes with the path's row.
  Result<std::optional<std::string>> get_synced_digest(std::string_view logical_path) const;
  Result<void> put_synced_digest(std::string_view logical_path, std::string_view sha1);
  // The same, also remembered in the path's short history of synced versions, with the mtime
  // the file had when it held that version: a file that turns up with an older version's
  // content, or older than the last synced version, went back in time (a restored backup) and
  // is no edit. The history goes with the path's row.
  static constexpr int kSyncedVersionsKept = 8;
  Result<void> record_synced_version(std::string_view logical_path, std::string_view sha1, int64_t mtime_ns);
  // Newest first.
  Result<std::vector<SyncedVersion>> get_synced_versions(std::string_view logical_path) const;

  // Small named values that belong to the index (whose folder its rows describe, when every
  // file was last read in full). A value of the other kind reads as none.
  Result<std::optional<int64_t>> get_number(std::string_view key) const;
  Result<void> put_number(std::string_view key, int64_t value);
  Result<std::optional<std::string>> get_text(std::string_view key) const;
  Result<void> put_text(std::string_view key, std::string_view value);

  // Whether `entries` holds any row.
  Result<bool> has_rows() const;
  // Moves every row of `entries` into `entries_set_aside` and forgets stamps and synced
  // digests, committed at once: they describe another folder or account and must not steer
  // this one. The open batch is committed first.
  Result<void> set_aside_rows();

  // Called before a batch commits (with the index's lock held; it must not call the index): the
  // sync run makes the folder's changes durable there, so that no row ever reaches the disk
  // before the file it describes. A failure rolls the batch back. Empty: nothing is called.
  void set_before_commit(std::function<Result<void>()> hook);

  // Commits the open batch, if any. Errors carry SQLite's message; the batch is then lost.
  Result<void> commit();

  CacheIndex(CacheIndex&&) noexcept = default;
  CacheIndex& operator=(CacheIndex&&) noexcept = default;
  ~CacheIndex();

 private:
  struct Connection;
  explicit CacheIndex(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace orbitfolio
