#pragma once

#include <atomic>
#include <memory>

#include "config/shared_config.hpp"
#include "sync_engine/progress.hpp"

namespace orbitfolio {

// The program's long-lived state, made once at start-up and lent to every command: the one
// progress record and the live configuration. Both guard themselves; share freely.
struct AppState {
  AppState(std::shared_ptr<SyncProgress> progress_record, AppConfig initial)
      : progress(std::move(progress_record)), config(std::make_shared<SharedConfig>(std::move(initial))) {}

  std::shared_ptr<SyncProgress> progress;
  std::shared_ptr<SharedConfig> config;
  // The service cannot be reached (the desktop's network monitor says so); runs wait. Always
  // false in the command-line tool.
  std::atomic<bool> offline{false};
};

}  // namespace orbitfolio
