/*
 * Redirects at descriptor level, into a temporary file, so writes that bypass the C++ streams are
 * caught too.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "support/temp_home.hpp"

namespace orbitfolio::testing {

StderrCapture::StderrCapture() {
  char pattern[] = "/tmp/orbitfolio-stderr-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  // Kept so the destructor can point fd 2 back at its old target.
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  return read_file(path_);
}

}  // namespace orbitfolio::testing
