#pragma once

// The logical path scheme: "company/…" for the company area, "user/<id>/…" for personal areas,
// "/"-separated, compared as exact bytes. It keys the cache index and names files on the wire.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/wire.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// The logical path of a feed entry; relative_path is used verbatim (a doubled or leading "/"
// stays). Never fails.
std::string logical_path(const ChangeEntry& entry);

// Where a logical path lives under the sync folder. Empty when the path could leave the
// folder: a ".." component, or a NUL byte (which the system would silently cut off).
std::optional<std::filesystem::path> local_path(std::string_view sync_folder, std::string_view logical);

// What the local walk makes of a file it met.
struct LocalCandidate {
  std::string logical;   // the candidate logical path
  bool in_area = false;  // starts with "company/" or "user/"
};
// Empty when the file does not lie under the folder, its relative path is not UTF-8, or it
// would have a ".." component once backslashes are read as "/".
std::optional<LocalCandidate> logical_path_of_local(const std::filesystem::path& walked,
                                                    const std::filesystem::path& sync_folder);

// SHA-1 of the file's bytes as 40 lower-case hex digits, read in chunks so that any size
// hashes in constant memory. Errors read "{} (os error {})".
Result<std::string> file_sha1(const std::filesystem::path& path);

// What the file system says of a file, down to the nanosecond: any write to the file, through
// any name, changes its ctime, which no user program can set back.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the entry itself (links not followed); empty when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True when a directory on the way from the sync folder to the logical path's file is a
// symbolic link: following it could write or delete outside the folder. The folder itself and
// the final component may be links.
bool runs_through_link(std::string_view sync_folder, std::string_view logical);

}  // namespace orbitfolio
