#include "sync_engine/conflict.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "common/clock.hpp"
#include "common/os_error.hpp"

namespace orbitfolio {

std::filesystem::path conflict_copy_path(const std::filesystem::path& file, int64_t unix_seconds) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::string ext = "bin";
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  const std::string stamp = Clock::format_utc(unix_seconds, "%Y%m%d%H%M%S");
  return file.parent_path() / (stem + ".conflict-" + stamp + "." + ext);
}

Result<std::filesystem::path> keep_as_conflict_copy(const std::filesystem::path& file, int64_t unix_seconds) {
  const auto copy = conflict_copy_path(file, unix_seconds);
  // RENAME_NOREPLACE: a second conflict in the same second must not overwrite the first copy.
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0) {
    return Error{"Konfliktkopie " + copy.filename().string() +
                 " konnte nicht angelegt werden: " + os_error_message(errno)};
  }
  return copy;
}

}  // namespace orbitfolio
