/*
 * Opens the sync folder as a path descriptor and resolves logical paths below it with openat, one
 * directory at a time. The walk yields the directory that holds the last component, and reading a
 * file opens that component in it. Flushing is separate and does nothing until the changed flag is
 * set.
 */
#include "sync_engine/sync_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace orbitfolio {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<SyncRoot> SyncRoot::open(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_message(errno)};
  return SyncRoot(UniqueFd(fd));
}

std::string_view last_component(std::string_view logical) {
  const auto slash = logical.rfind('/');
  return slash == std::string_view::npos ? logical : logical.substr(slash + 1);
}

Result<UniqueFd> SyncRoot::parent_of(std::string_view logical, bool create) const {
  // Each step of the walk closes the descriptor it leaves, so it starts from a duplicate to keep
  // the folder's own open.
  UniqueFd dir(::dup(fd_.get()));
  if (dir.get() < 0) return Error{os_error_message(errno)};
  size_t start = 0;
  // For "user/7/a.txt" this opens "user", then "7", and leaves "a.txt" to the caller.
  for (size_t slash = logical.find('/'); slash != std::string_view::npos; slash = logical.find('/', start)) {
    const std::string name(logical.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means the name appeared since the failed open; the second openat still refuses it
      // if it is a link or a file.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return Error{os_error_message(errno)};
      next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return Error{os_error_message(errno)};
    dir = UniqueFd(next);
  }
  return dir;
}

Result<FileReader> SyncRoot::open_file(std::string_view relative) const {
  auto dir = parent_of(relative, false);
  if (!dir) return Error{dir.error()};
  const std::string name(last_component(relative));
  // Non-blocking: a pipe put where a file was must not hang the run.
  const int fd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error{os_error_message(errno)};
  return FileReader::adopt(fd);
}

Result<void> SyncRoot::flush_if_changed() const {
  if (!changed_) return {};
  // syncfs needs a descriptor that is open for real; the folder's own is a path descriptor.
  const UniqueFd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::syncfs(dir.get()) != 0) return Error{os_error_message(errno)};
  // Cleared only after syncfs succeeded, so after a failure the next call flushes again.
  changed_ = false;
  ++flushes_;
  return {};
}

}  // namespace orbitfolio
