/*
 * Turns lstat results and the real-time clock into plain numbers that can be compared, each time
 * folded into one signed 64-bit count of nanoseconds.
 */
#include "common/file_stamp.hpp"

#include <time.h>

namespace orbitfolio {

namespace {
constexpr int64_t kNs = 1'000'000'000;
}

FileStamp stamp_of(const struct stat& st) {
  // The two time parts merge into one number: 2 s and 5 ns give 2000000005.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself, so a link to a regular file gives nullopt too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

int64_t wall_clock_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * kNs + ts.tv_nsec;
}

}  // namespace orbitfolio
