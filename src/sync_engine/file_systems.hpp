#pragma once

// What the kind of file system under a path lets the engine trust. Two questions, one table:
// whether a file's stamp can vouch for its content (the stamp cache), and whether change
// events from the kernel cover every change (the folder watcher). Network and FUSE mounts
// fail the second: inotify only sees what this machine itself does there, not what another
// machine or the far side of the mount changes.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orbitfolio {

struct FileSystemTrust {
  bool stamps_vouch = true;     // mtime, ctime and size change with every write
  bool events_complete = true;  // every change is seen by inotify on this machine
};

// By the magic number that statfs gives in f_type; a kind not in the table is a local disk
// file system and trusted on both counts.
FileSystemTrust file_system_trust(int64_t f_type);
// The same for the file system a path lies on; empty when statfs fails.
std::optional<FileSystemTrust> file_system_trust_at(const std::filesystem::path& path);

}  // namespace orbitfolio
