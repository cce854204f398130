#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "config/app_config.hpp"

namespace orbitfolio {

// The live configuration that commands change and every sync run copies. The lock is held
// only to copy the value out or replace it whole, never across I/O or a run. Any thread.
class SharedConfig {
 public:
  explicit SharedConfig(AppConfig initial) : config_(std::move(initial)) {}

  AppConfig copy() const {
    std::lock_guard lock(lock_);
    return config_;
  }
  void replace(AppConfig config) {
    std::lock_guard lock(lock_);
    config_ = std::move(config);
  }
  // Runs `change` on the live value under the lock; it returns false to leave the value as it
  // was. Answers the new value when it was changed. `change` must not block.
  std::optional<AppConfig> update(const std::function<bool(AppConfig&)>& change) {
    std::lock_guard lock(lock_);
    AppConfig candidate = config_;
    if (!change(candidate)) return std::nullopt;
    config_ = candidate;
    return candidate;
  }

 private:
  mutable std::mutex lock_;
  AppConfig config_;
};

}  // namespace orbitfolio
