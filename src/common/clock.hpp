#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orbitfolio {

// Wall-clock source. Tests replace it to pin conflict-copy names and index time stamps.
class Clock {
 public:
  using NowFn = std::function<int64_t()>;

  // Whole seconds since the Unix epoch, UTC.
  static int64_t now_unix();
  // Installs a replacement for the whole process; an empty function restores the system clock.
  // Not thread-safe: call it only while no sync run is going.
  static void set_for_testing(NowFn fn);
  // The time formatted as UTC with strftime's pattern rules (e.g. "%Y%m%d%H%M%S").
  static std::string format_utc(int64_t unix_seconds, const char* pattern);
};

}  // namespace orbitfolio
