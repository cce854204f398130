#pragma once

#include <cstdint>
#include <filesystem>

#include "common/file_stamp.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// A regular file opened for reading, following links. Opening never blocks: a pipe, socket
// or device (which could block or never end) is refused, and so is a directory, so callers
// can hash or stream whatever the walk met without hanging. Errors read "{} (os error {})".
class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path);
  // The same for a descriptor the caller opened (read-only, non-blocking); takes it over and
  // closes it on every path.
  static Result<FileReader> adopt(int fd);
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;

  uint64_t size() const { return size_; }
  // The open file's stamp as it is now; empty when the system cannot tell.
  std::optional<FileStamp> stamp() const;
  // Bytes read into `buffer`; 0 at the end.
  Result<size_t> read(void* buffer, size_t capacity);

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace orbitfolio
