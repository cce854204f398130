#pragma once

// The logical path scheme: "company/…" for the company area, "user/<id>/…" for personal areas,
// "/"-separated, compared as exact bytes. It keys the cache index and names files on the wire.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/wire.hpp"
#include "common/file_reader.hpp"
#include "common/file_stamp.hpp"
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

// A digest together with the stamp the file had while it was read. The stamp is empty unless
// the open file's stamp was the same before the first and after the last byte and the path
// still names that very file: a file written during the read, a link, or a path swapped for
// another file must be read again next time rather than vouched for by its stamp.
struct HashedFile {
  std::string sha1;
  std::optional<FileStamp> stamp;
};
// `reader` is the file the caller opened; `path` is where the walk met it.
Result<HashedFile> hash_file(FileReader reader, const std::filesystem::path& path);

// Whether the file holds nothing but zero bytes (or nothing at all): what a crash leaves where a
// file's data never reached the disk. An unreadable file does not.
bool holds_only_zeros(FileReader reader);

// True when a directory on the way from the sync folder to the logical path's file is a
// symbolic link: following it could write or delete outside the folder. The folder itself and
// the final component may be links.
bool runs_through_link(std::string_view sync_folder, std::string_view logical);

}  // namespace orbitfolio
