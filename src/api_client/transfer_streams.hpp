#pragma once

// The bodies that move between the sync folder and the service, and the temporary files they
// pass through:
// - a download is received into a hidden file beside its target and put in place only when
//   whole; what stood at the target is swapped out in the same step and handed to the caller,
//   so that a write that reached the old file while the run was deciding about it is never lost;
// - an upload streams from a file the caller opened and is cut off before its last byte when
//   the file changes under it, so that the service never receives a version that never existed.
// Write-out of every finished download starts when its file is closed; making it durable is the
// caller's (one flush of the file system for a batch of downloads, not one per file).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_reader.hpp"
#include "common/file_stamp.hpp"
#include "common/result.hpp"
#include "common/sha1.hpp"

namespace orbitfolio {

// Downloads land in a hidden file beside their target. Its name is the prefix, 32 random hex
// digits and 32 hex digits that only the holder of `key` can compute for them and for the
// directory (`place`, the directory's path relative to the sync folder) the file lies in: a
// leftover of a crashed run can be told from a file of the same pattern that the user or the
// service keeps there, which is never touched, and a name seen by another user during a
// download is no good anywhere else.
inline constexpr std::string_view kPartialDownloadPrefix = ".orbitfolio-download-";
std::string partial_download_name(std::string_view key, std::string_view place);
bool is_own_partial_download(std::string_view file_name, std::string_view key, std::string_view place);

// Where a download goes: a name in a directory the caller opened (an O_PATH descriptor is
// enough), so that nothing on the way is looked up again while the body arrives. The path is
// for messages and callers only.
struct DownloadTarget {
  int dir_fd = -1;
  std::string name;
  std::filesystem::path path;
};

// The file that stood at a download's target until the body took its place: still whole, under
// a temporary name beside the target, for the caller to keep or remove. Removed when neither
// was asked for.
class SwappedOut {
 public:
  // Takes over `dir_fd`; `target` is the name it was swapped out from.
  SwappedOut(int dir_fd, std::string name, std::string target, std::optional<FileStamp> stamp);
  ~SwappedOut();
  SwappedOut(SwappedOut&& other) noexcept;
  SwappedOut& operator=(SwappedOut&&) = delete;

  // Its stamp as it was right after the swap; empty when it could not be taken. The swap itself
  // moved its ctime: compare device, inode, size and mtime.
  const std::optional<FileStamp>& stamp() const { return stamp_; }
  // Opens it for reading (it is a regular file: anything else is never swapped out).
  Result<FileReader> open() const;
  // Renames it to `name` in the same directory, never over an existing name.
  Result<void> keep_as(const std::string& name);
  // Swaps it back to the target; what stood there since (the new version) is removed.
  Result<void> put_back();
  void discard();
  // Forgets it without removing it.
  void abandon() { name_.clear(); }

 private:
  int dir_fd_ = -1;
  std::string name_;
  std::string target_;
  std::optional<FileStamp> stamp_;
};

// A downloaded body waiting in its temporary file; removed again unless committed.
class FetchedFile {
 public:
  // Takes over `dir_fd` (a descriptor of the directory holding both names). `target_was_free`:
  // nothing stood at the target when the body was finished, a hint for the commit's order only.
  FetchedFile(int dir_fd, std::string temp_name, DownloadTarget target, std::string etag, std::string sha1,
              uint64_t size, bool target_was_free = false);
  ~FetchedFile();
  FetchedFile(FetchedFile&& other) noexcept;
  FetchedFile& operator=(FetchedFile&&) = delete;

  const std::string& etag() const { return etag_; }  // empty when the service sent none
  const std::string& sha1() const { return sha1_; }  // digest of the received body
  uint64_t size() const { return size_; }
  const std::filesystem::path& target() const { return target_.path; }
  // The body while it waits, for comparing it with what it will replace.
  Result<FileReader> open() const;

  // Puts the body at the target within the directory it was written in. A regular file or a
  // link standing there is exchanged for the body in one step (renameat2 RENAME_EXCHANGE) and
  // handed back; a directory there fails the commit ("Is a directory (os error 21)") and
  // stays. Errors read "{} (os error {})".
  [[nodiscard]] Result<std::optional<SwappedOut>> commit();
  // Gives the file now at the target a second name in the same directory (a hard link, never
  // over an existing name) and answers its stamp; `unlink_name` takes such a name away again
  // while it still names that file.
  [[nodiscard]] Result<FileStamp> link_target_as(const std::string& name) const;
  void unlink_name(const std::string& name, const FileStamp& linked) const;

 private:
  int dir_fd_ = -1;
  std::string temp_name_;
  DownloadTarget target_;
  std::string etag_;
  std::string sha1_;
  uint64_t size_ = 0;
  bool target_was_free_ = false;
  bool done_ = false;
};

// Receives a download's body into a temporary file beside the target, hashing as it goes. The
// HTTP client feeds it the bytes of a successful answer only.
class DownloadSink {
 public:
  // `place`: the directory's path relative to the sync folder, which the temporary file's name
  // is bound to.
  DownloadSink(std::string key, mode_t umask, DownloadTarget target, std::string place);
  ~DownloadSink();
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // False with error() set when the bytes could not be written.
  bool write(const char* data, size_t n);
  // Gives the file its final mode, starts a large body's write-out to the disk and closes it.
  bool finish();
  // Hands the finished body over; the sink forgets it.
  FetchedFile release(std::string etag);
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool open_temp();
  void discard();

  std::string key_;  // marks the temporary file as ours
  mode_t umask_;     // shapes a new file's mode, as for any file the user creates
  DownloadTarget target_;
  std::string place_;
  std::string temp_;  // the temporary file's name in target_.dir_fd
  int fd_ = -1;
  Sha1 digest_;
  uint64_t size_ = 0;
  bool target_was_free_ = false;  // seen by finish()
  std::optional<std::string> error_;
};

// Streams an upload's body from the file and hashes exactly the bytes that go out. The file's
// stamp is taken before the first byte and again before the last: a file written, truncated or
// extended meanwhile fails the read (the transfer is aborted before the body is complete, so
// the service keeps its version).
class UploadSource {
 public:
  explicit UploadSource(FileReader reader);

  uint64_t size() const { return reader_.size(); }
  // Fills `buffer` with the next bytes; 0 at the end. Nullopt: abort the transfer.
  std::optional<size_t> read(char* buffer, size_t capacity);
  bool changed_while_sending() const { return changed_; }
  uint64_t sent() const { return sent_; }
  std::string sent_sha1() { return digest_.hex_digest(); }

 private:
  FileReader reader_;
  std::optional<FileStamp> first_;
  Sha1 digest_;
  uint64_t sent_ = 0;
  bool changed_ = false;
};

}  // namespace orbitfolio
