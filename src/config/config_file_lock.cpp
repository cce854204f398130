/*
 * Takes an exclusive flock on config.lock for as long as the object lives; closing the descriptor
 * releases it.
 */
#include "config/config_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "config/app_config.hpp"

namespace orbitfolio {

ConfigFileLock::ConfigFileLock() {
  const auto path = AppConfig::config_path().parent_path() / "config.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock file that may not be opened for writing can still be locked through a read-only
  // descriptor.
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

ConfigFileLock::~ConfigFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orbitfolio
