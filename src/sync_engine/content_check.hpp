#pragma once

// Tells the content digest of a file in the sync folder, reading the file only when it may
// have changed since its digest was last taken. The digest stays the only truth for
// "changed"; the file's stamp (device, inode, size, mtime and ctime in ns) only says when an
// earlier digest still holds:
// - a stamp that differs in any field means the file is read again;
// - a file whose mtime or ctime lies within the time stamp resolution before the moment its
//   stamp was taken is read again ("racy"): a write in the same clock tick leaves the stamp as
//   it was, so only a later reading can vouch for it;
// - links, devices, pipes, files that changed while being read, and file systems whose time
//   stamps cannot vouch for content (FAT, exFAT, FUSE, SMB) are always read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/file_reader.hpp"
#include "common/result.hpp"
#include "db/cache_index.hpp"
#include "sync_engine/paths.hpp"

namespace orbitfolio {

struct StampRules {
  // How finely the file system's time stamps tell writes apart, at worst: a second covers
  // tick-sized kernel stamps and file systems with whole-second stamps.
  std::chrono::nanoseconds resolution{std::chrono::seconds(1)};
  // For tests: stamps are rounded down to the resolution as a kernel with coarse time stamps
  // would give them, so that a rewrite "in the same tick" can be made on any machine.
  bool coarsen = false;
};

class ContentCheck {
 public:
  // `read_everything`: every file is read, whatever its stamp (a verifying run), unless this
  // run has taken its digest already. Stamps taken at or after `run_started_ns` are this run's
  // own (reads and writes) and vouch for the rest of the run even when racy; the next run
  // reads such a file once more.
  ContentCheck(CacheIndex& index, StampRules rules, bool read_everything, int64_t run_started_ns);

  // The digest of the file's content (40 lower-case hex digits), or the empty text when it
  // cannot be read. Errors are the index's only.
  Result<std::string> digest(const std::string& logical, const std::filesystem::path& path);
  // The same, reading the file through `open` (a file opened relative to the folder) when it
  // must be read.
  using Opener = std::function<Result<FileReader>()>;
  Result<std::string> digest(const std::string& logical, const std::filesystem::path& path,
                             const Opener& open);
  // The same for a caller that has already taken the file's stamp (`seen`, the entry's lstat;
  // empty when it could not be taken) and read the stamp recorded for it (`recorded`): a walk
  // over a large folder then pays one stat and no lookup of its own per file.
  Result<std::string> digest(const std::string& logical, const std::filesystem::path& path,
                             const std::optional<FileStamp>& seen, const std::optional<StampRecord>& recorded,
                             const Opener& open);

  // Reads the file whatever its stamp says, for a step that would replace or remove it: a
  // program writing through a shared mapping changes content without moving the stamp, and only
  // uploads may be spared a read on the stamp's word. The digest is empty when the file cannot
  // be read; the stamp is the one it had while read, empty when it moved meanwhile.
  Result<HashedFile> read_now(const std::string& logical, const std::filesystem::path& path,
                              const Opener& open);

  // Whether no program wrote to the file since `recorded` was taken: the same inode, mtime and
  // ctime (every write moves both times, and no program can set ctime back). A file that is
  // untouched by this rule and still holds other content was damaged by a crash or the disk.
  bool untouched_since(const StampRecord& recorded, const FileStamp& now) const;
  // Whether a file that is untouched since `recorded` by that rule must hold what it held then,
  // on the stamp's word alone: only when its times lay a full resolution before the stamp was
  // taken. Otherwise a write in the same clock tick may have left the times as they were, and
  // only content that no program writes (nothing but zero bytes) tells damage apart.
  bool damage_is_certain(const StampRecord& recorded) const;
  // Whether the file, whose stamp is `now`, was damaged since `recorded` was taken with other
  // content: untouched by any program by the rule above, and either certainly so or holding
  // nothing but zero bytes where it held something (read through `open`).
  bool damaged_since(const StampRecord& recorded, const FileStamp& now, const Opener& open) const;
  // Whether the stamp is the recorded one in every field.
  bool unchanged_since(const StampRecord& recorded, const FileStamp& now) const {
    return recorded.stamp == as_seen(now);
  }

  // Records that the file now at `path` holds content with this digest, which this run has
  // just written (a download renamed into place). Answers the stamp it took, empty when none
  // could be taken.
  Result<std::optional<FileStamp>> record_written(const std::string& logical,
                                                  const std::filesystem::path& path, const std::string& sha1);

  // Someone who watched the file (the folder watcher) vouches that no program wrote to it from
  // the moment `record_written` took its stamp `written` until `untouched_until_ns`: its record
  // then counts as taken at that moment, so that a stamp that was racy when the download took it
  // is trusted from then on, without reading the file. Nothing changes unless the file's stamp
  // and its record are still `written` as this check sees them (same tick, same stamp).
  Result<void> renew_written(const std::string& logical, const std::filesystem::path& path,
                             const FileStamp& written, int64_t untouched_until_ns);

  // Told of every file that `record_written` records (its path and its stamp after the
  // rename), so that a folder watcher can tell the run's own writes from the user's.
  using WriteObserver = std::function<void(const std::filesystem::path&, const FileStamp&)>;
  void set_write_observer(WriteObserver observer) { write_observer_ = std::move(observer); }

  // How many files `digest` had to read; for tests and benchmarks.
  uint64_t files_read() const { return files_read_; }

 private:
  bool vouches(const StampRecord& record, const FileStamp& now) const;
  bool stamps_are_trusted(const std::filesystem::path& path, uint64_t device);
  bool may_trust(const std::filesystem::path& path, const std::optional<FileStamp>& seen);
  FileStamp as_seen(FileStamp stamp) const;

  CacheIndex& index_;
  StampRules rules_;
  bool read_everything_;
  int64_t run_started_ns_;
  std::unordered_map<uint64_t, bool> trusted_devices_;
  uint64_t files_read_ = 0;
  WriteObserver write_observer_;
};

}  // namespace orbitfolio
