#pragma once

// The sync folder, opened once per run, as the starting point of every file operation that
// writes into it. Paths are walked from there one component at a time without following a
// link, so a directory swapped for a link between a check and the write (while a download
// waits for its first byte, say) makes the write fail instead of landing outside the folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/file_reader.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class SyncRoot {
 public:
  // The folder itself may be reached through a link: it is the folder the user chose.
  static Result<SyncRoot> open(const std::filesystem::path& folder);

  // The directory holding the last component of `logical`, reached from the folder without
  // following a link; with `create`, missing directories on the way are made (0777 less the
  // umask). Errors read "{} (os error {})": a link on the way gives os error 40 or 20.
  Result<UniqueFd> parent_of(std::string_view logical, bool create) const;

  // Opens the file at a path relative to the folder for reading, following no link on the way
  // nor at its end: what is read is what the walk saw inside the folder.
  Result<FileReader> open_file(std::string_view relative) const;

  // Notes that the run put, renamed or removed something in the folder.
  void mark_changed() const { changed_ = true; }
  // Makes every change in the folder's file system durable with one syncfs, when the run
  // changed something since the last flush: the index must never record a download whose data
  // or name a power cut could still take back. Errors read "{} (os error {})".
  Result<void> flush_if_changed() const;
  // How many flushes the run paid; for benchmarks.
  uint64_t flushes() const { return flushes_; }

 private:
  explicit SyncRoot(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  mutable bool changed_ = false;
  mutable uint64_t flushes_ = 0;
};

// The last component of a logical path.
std::string_view last_component(std::string_view logical);

}  // namespace orbitfolio
