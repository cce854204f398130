#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "api_client/transfer_streams.hpp"
#include "common/file_stamp.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// report.pdf → report.conflict-20240305140709.pdf; a name without an extension (or whose only
// dot leads it) keeps the whole name and gets "bin"; "notes." keeps its empty extension. A name
// that would pass 255 bytes loses the end of its stem (whole UTF-8 characters), then of its
// extension, never the time stamp.
std::filesystem::path conflict_copy_path(const std::filesystem::path& file, int64_t unix_seconds);

// What becomes of the local file that a downloaded version replaces. It is swapped out in one
// step with the new version (nothing is ever renamed over it) and then:
enum class Displaced {
  kKeep,           // it holds work the service never saw: kept as a conflict copy
  kKeepIfWritten,  // it was read as synced content: kept only if written to since `read`
  kKeepIfOwnBytes  // it is damaged: kept if written to since `read`, or if it holds a byte that
                   // is neither zero nor the new version's byte at that place
};

// Puts the fetched version at its target and deals with what stood there by `rule`. A kept file
// becomes the conflict copy of the target, never replacing a file of that name; where no copy
// can be made (the name is taken, say) it is swapped back and the new version dropped, with the error
// "Konfliktkopie {} konnte nicht angelegt werden: {}". Answers the copy's path when one was kept.
Result<std::optional<std::filesystem::path>> put_in_place(FetchedFile& file, Displaced rule,
                                                          const std::optional<FileStamp>& read, int64_t now);

// Whether the file was written to between the two stamps (its ctime moves with a rename too,
// so it is not compared). An unknown stamp counts as written.
bool written_between(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after);

}  // namespace orbitfolio
