/*
 * Answers a file's digest from the stamp record in the index while that record still vouches for
 * the content, and otherwise reads the file and records a fresh stamp. The shorter `digest`
 * overloads gather what is missing and end in the longest one, which asks `vouches` and falls back
 * to `read_now`. Stamps go through `as_seen` before they are stored or compared, so both sides of
 * a comparison are rounded alike.
 */
#include "sync_engine/content_check.hpp"

#include <algorithm>

#include "common/file_stamp.hpp"
#include "sync_engine/file_systems.hpp"
#include "sync_engine/paths.hpp"

namespace orbitfolio {

ContentCheck::ContentCheck(CacheIndex& index, StampRules rules, bool read_everything, int64_t run_started_ns)
    : index_(index), rules_(rules), read_everything_(read_everything), run_started_ns_(run_started_ns) {}

FileStamp ContentCheck::as_seen(FileStamp stamp) const {
  if (rules_.coarsen) {
    // The lower bound of 1 keeps the modulo below from dividing by zero. With a resolution of one
    // second, 5,700,000,000 ns becomes 5,000,000,000.
    const int64_t step = std::max<int64_t>(rules_.resolution.count(), 1);
    stamp.mtime_ns -= stamp.mtime_ns % step;
    stamp.ctime_ns -= stamp.ctime_ns % step;
  }
  return stamp;
}

bool ContentCheck::stamps_are_trusted(const std::filesystem::path& path, uint64_t device) {
  if (auto known = trusted_devices_.find(device); known != trusted_devices_.end()) return known->second;
  const auto kind = file_system_trust_at(path);
  // A failed lookup counts as untrusted and is remembered like any other answer, so files on that
  // device are read for as long as this object lives.
  const bool trusted = kind && kind->stamps_vouch;
  trusted_devices_.emplace(device, trusted);
  return trusted;
}

bool ContentCheck::vouches(const StampRecord& record, const FileStamp& now) const {
  if (record.stamp != now || record.sha1.empty()) return false;
  // A digest this run took itself (of a file it read, or of the bytes it downloaded) is as
  // fresh as a read would be, even in a run that reads everything: a first sync would
  // otherwise read every file it has just written.
  if (record.taken_at_ns >= run_started_ns_) return true;
  if (read_everything_) return false;
  // With a resolution of 1 s and a stamp taken at 10.0 s, times of 8.9 s vouch, while 9.0 s does
  // not because the comparison is strict. Both times must pass.
  const int64_t settled_before = record.taken_at_ns - rules_.resolution.count();
  return now.mtime_ns < settled_before && now.ctime_ns < settled_before;
}

Result<std::string> ContentCheck::digest(const std::string& logical, const std::filesystem::path& path) {
  return digest(logical, path, [&path] { return FileReader::open(path); });
}

bool ContentCheck::may_trust(const std::filesystem::path& path, const std::optional<FileStamp>& seen) {
  return seen && stamps_are_trusted(path, seen->device);
}

Result<std::string> ContentCheck::digest(const std::string& logical, const std::filesystem::path& path,
                                         const Opener& open) {
  const auto seen = file_stamp(path);
  std::optional<StampRecord> recorded;
  // Where the stamp cannot be trusted the index is not asked; `recorded` stays empty, which makes
  // the last overload read the file.
  if (may_trust(path, seen)) {
    auto record = index_.get_stamp(logical);
    if (!record) return Error{record.error()};
    recorded = std::move(*record);
  }
  return digest(logical, path, seen, recorded, open);
}

Result<std::string> ContentCheck::digest(const std::string& logical, const std::filesystem::path& path,
                                         const std::optional<FileStamp>& seen,
                                         const std::optional<StampRecord>& recorded, const Opener& open) {
  const bool trusted = may_trust(path, seen);
  // `trusted` implies that `seen` holds a value, so it has to be tested before `*seen` is used.
  if (trusted && recorded && vouches(*recorded, as_seen(*seen))) return recorded->sha1;

  auto hashed = read_now(logical, path, open);
  if (!hashed) return Error{hashed.error()};
  return std::move(hashed->sha1);
}

Result<HashedFile> ContentCheck::read_now(const std::string& logical, const std::filesystem::path& path,
                                          const Opener& open) {
  // Taken before the file is opened: a write that lands while it is read must count as
  // "after the stamp was taken" when the next run judges whether the stamp is racy.
  const int64_t taken_at = wall_clock_ns();
  // Counted before the opening, so a file that fails to open counts too.
  ++files_read_;
  auto reader = open();
  // Failing to open or hash gives an empty digest, not an error; errors are left to the index.
  if (!reader) return HashedFile{};
  auto hashed = hash_file(std::move(*reader), path);
  if (!hashed) return HashedFile{};
  // Without a stamp the digest is still returned, but nothing is recorded for later runs.
  if (hashed->stamp && may_trust(path, hashed->stamp)) {
    if (auto put = index_.put_stamp(logical, StampRecord{as_seen(*hashed->stamp), hashed->sha1, taken_at});
        !put) {
      return Error{put.error()};
    }
  }
  return hashed;
}

bool ContentCheck::damage_is_certain(const StampRecord& recorded) const {
  const int64_t settled_before = recorded.taken_at_ns - rules_.resolution.count();
  return recorded.stamp.mtime_ns < settled_before && recorded.stamp.ctime_ns < settled_before;
}

bool ContentCheck::damaged_since(const StampRecord& recorded, const FileStamp& now,
                                 const Opener& open) const {
  if (!untouched_since(recorded, now)) return false;
  if (damage_is_certain(recorded)) return true;
  // A file recorded as empty had no bytes to lose, so zeros prove nothing.
  if (recorded.stamp.size <= 0) return false;
  auto reader = open();
  return reader && holds_only_zeros(std::move(*reader));
}

// Size is not compared: a file whose length changed while its inode and both times stayed put
// still counts as untouched, which lets `damaged_since` catch a truncation.
bool ContentCheck::untouched_since(const StampRecord& recorded, const FileStamp& now) const {
  const FileStamp seen = as_seen(now);
  return recorded.stamp.inode == seen.inode && recorded.stamp.mtime_ns == seen.mtime_ns &&
         recorded.stamp.ctime_ns == seen.ctime_ns;
}

Result<std::optional<FileStamp>> ContentCheck::record_written(const std::string& logical,
                                                              const std::filesystem::path& path,
                                                              const std::string& sha1) {
  const int64_t taken_at = wall_clock_ns();
  // Taken after the rename, which changes ctime.
  const auto seen = regular_file_stamp(path);
  // Told before the trust check, so the observer also hears of files that get no record, and it
  // receives the stamp unrounded.
  if (seen && write_observer_) write_observer_(path, *seen);
  if (!seen || !stamps_are_trusted(path, seen->device)) return seen;
  if (auto put = index_.put_stamp(logical, StampRecord{as_seen(*seen), sha1, taken_at}); !put) {
    return Error{put.error()};
  }
  return seen;
}

Result<void> ContentCheck::renew_written(const std::string& logical, const std::filesystem::path& path,
                                         const FileStamp& written, int64_t untouched_until_ns) {
  const auto now = regular_file_stamp(path);
  // A file that is gone or has changed since is no error: its record simply keeps its old time.
  if (!now || as_seen(*now) != as_seen(written)) return {};
  return index_.renew_stamp(logical, as_seen(*now), untouched_until_ns);
}

}  // namespace orbitfolio
