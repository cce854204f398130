#pragma once

#include <string>

namespace orbitfolio::testing {

// Collects everything written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far.
  std::string text() const;

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace orbitfolio::testing
