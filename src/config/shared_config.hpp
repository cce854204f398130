#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "config/app_config.hpp"

namespace orbitfolio {

// The live configuration that commands change and every sync run copies. The lock is held
// only to copy the value out or replace it whole, never across I/O or a run; saving has a
// lock of its own. Any thread.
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

  // Writers of config.json take turns, and each writes the value that is live when its turn
  // comes: a writer that saved its own older copy could land after a newer one, and the next
  // start would load settings the user had already replaced.
  Result<void> save() {
    std::lock_guard turn(save_turn_);
    return copy().save();
  }
  // Saves `config` and, only when that worked, makes it the live value, in one turn.
  Result<void> save_and_replace(AppConfig config) {
    std::lock_guard turn(save_turn_);
    if (auto saved = config.save(); !saved) return saved;
    replace(std::move(config));
    return {};
  }

 private:
  mutable std::mutex lock_;
  std::mutex save_turn_;  // taken before lock_, never while holding it
  AppConfig config_;
};

}  // namespace orbitfolio
