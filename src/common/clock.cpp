/*
 * Tells the time in whole seconds, from the system clock unless a replacement is installed, and
 * formats such seconds as UTC text.
 */
#include "common/clock.hpp"

#include <chrono>
#include <ctime>

namespace orbitfolio {
namespace {
Clock::NowFn& override_fn() {
  static Clock::NowFn fn;
  return fn;
}
}  // namespace

int64_t Clock::now_unix() {
  if (const auto& fn = override_fn()) return fn();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Clock::set_for_testing(NowFn fn) {
  override_fn() = std::move(fn);
}

std::string Clock::format_utc(int64_t unix_seconds, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[128];
  const size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  return std::string(buffer, n);
}

}  // namespace orbitfolio
