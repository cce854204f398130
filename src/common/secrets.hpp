#pragma once

// Keeping the app password and the token out of what a crash or a debugger could read.

#include <cstddef>
#include <string>

namespace orbitfolio {

// Makes the process non-dumpable: no core file, and no ptrace or /proc/PID/mem access by
// other processes of the same user. Call first thing in main; execve of another program
// resets it. Answers false when the kernel refused.
bool make_process_undumpable();

// Overwrites the text's bytes (the whole capacity, not just the size) in a way the compiler
// cannot drop, then empties it. For buffers that held a password or a token.
void secure_wipe(std::string& text);

// Wipes the text when it goes out of scope; for locals that hold a secret on every path out.
// `digits` lower-case hex digits from the system's cryptographic generator: for names and
// keys that another user or a file the service sends must not be able to guess.
std::string random_hex(size_t digits);

class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { secure_wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace orbitfolio
