/*
 * Opens regular files and reads them through an owned descriptor. open() and adopt() share one
 * type check, and a moved-from reader holds -1, so the descriptor is closed once.
 */
#include "common/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace orbitfolio {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before adopt() could
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{os_error_message(errno)};
  return adopt(fd);
}

Result<FileReader> FileReader::adopt(int fd) {
  if (fd < 0) return Error{os_error_message(EBADF)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error{os_error_message(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Error{os_error_message(EISDIR)};
    return Error{"not a regular file"};
  }
  // The size is fixed here; a file that grows later can yield more bytes than size() says.
  return FileReader(fd, static_cast<uint64_t>(st.st_size));
}

std::optional<FileStamp> FileReader::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

Result<size_t> FileReader::read(void* buffer, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error{os_error_message(errno)};
  }
}

}  // namespace orbitfolio
