#include "sync_engine/conflict.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "common/clock.hpp"
#include "common/os_error.hpp"

namespace orbitfolio {

namespace {

// Most Linux file systems refuse a longer name; a copy that cannot be named would leave the
// file stuck between two versions for good.
constexpr size_t kMaxNameBytes = 255;

// At most `bytes` bytes of the text, not cutting a UTF-8 sequence in two.
std::string cut_to(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::filesystem::path conflict_copy_path(const std::filesystem::path& file, int64_t unix_seconds) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::string ext = "bin";
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  const std::string middle = ".conflict-" + Clock::format_utc(unix_seconds, "%Y%m%d%H%M%S") + ".";
  // The stem gives way first, so that the copy keeps its extension and opens as the original.
  const size_t room = kMaxNameBytes - middle.size();
  if (stem.size() + ext.size() > room) {
    ext = cut_to(ext, room - 1);
    stem = cut_to(stem, room - ext.size());
  }
  return file.parent_path() / (stem + middle + ext);
}

Result<std::filesystem::path> keep_as_conflict_copy_at(int dir_fd, const std::filesystem::path& file,
                                                       int64_t unix_seconds) {
  const auto copy = conflict_copy_path(file, unix_seconds);
  const std::string from = file.filename().string();
  const std::string to = copy.filename().string();
  // RENAME_NOREPLACE: a second conflict in the same second must not overwrite the first copy.
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Error{"Konfliktkopie " + copy.filename().string() +
                 " konnte nicht angelegt werden: " + os_error_message(errno)};
  }
  return copy;
}

}  // namespace orbitfolio
