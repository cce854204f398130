#pragma once

// What the file system says of a file, down to the nanosecond. Any write to the file, through
// any name, changes its ctime, which no user program can set back; together with device,
// inode, size and mtime it tells whether a file may have changed since it was last read.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orbitfolio {

struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);

// The stamp of the entry itself (links not followed); empty when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The same, empty unless the entry is a regular file.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// Nanoseconds since the Unix epoch on the wall clock, which is the clock file time stamps
// come from.
int64_t wall_clock_ns();

}  // namespace orbitfolio
