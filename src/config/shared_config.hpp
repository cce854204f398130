#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "config/app_config.hpp"
#include "config/config_file_lock.hpp"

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
  // Other processes take turns through the file lock.
  Result<void> save() {
    std::lock_guard turn(save_turn_);
    ConfigFileLock file_turn;
    return copy().save();
  }
  // Saves `config` and, only when that worked, makes it the live value, in one turn.
  Result<void> save_and_replace(AppConfig config) {
    std::lock_guard turn(save_turn_);
    ConfigFileLock file_turn;
    if (auto saved = config.save(); !saved) return saved;
    replace(std::move(config));
    return {};
  }

  // Records a feed position for the account and folder that `owner` names: in config.json
  // only while the file on disk, read under the file lock, still names them, and with every
  // other field as it is there; in the live value only while that names them. A position
  // belongs to one account's feed and one folder's content, and another program may have
  // logged out or in meanwhile. Answers whether the file was written.
  Result<bool> record_feed_position(const AppConfig& owner, int64_t revision) {
    const auto same_place = [&owner](const AppConfig& c) {
      return c.customer_id == owner.customer_id && c.username == owner.username &&
             c.local_folder == owner.local_folder;
    };
    // The live value changes in the same turn as the file: a save between the two would
    // otherwise replace the live value with the page's older position after this one was set
    // there, and the file and the live value would name different positions from then on.
    std::lock_guard turn(save_turn_);
    update([&](AppConfig& live) {
      if (!same_place(live) || live.last_seen_revision == revision) return false;
      live.last_seen_revision = revision;
      return true;
    });
    ConfigFileLock file_turn;
    auto on_disk = AppConfig::load_checked();
    if (!on_disk || !same_place(*on_disk) || on_disk->last_seen_revision == revision) return false;
    on_disk->last_seen_revision = revision;
    if (auto saved = on_disk->save(); !saved) return Error{saved.error()};
    return true;
  }

 private:
  mutable std::mutex lock_;
  std::mutex save_turn_;  // taken before lock_, never while holding it
  AppConfig config_;
};

}  // namespace orbitfolio
