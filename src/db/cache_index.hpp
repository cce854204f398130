#pragma once

// Cache of what the last sync knew about each logical path: cache_index.db beside config.json.
// One connection per sync run; every call holds the connection lock for one statement.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio {

struct IndexEntry {
  std::string relative_path;
  std::string etag;  // empty text: no tag
  int64_t revision = 0;
  int64_t size = 0;
  int64_t local_mtime = 0;
  int64_t server_mtime = 0;
  bool is_dir = false;

  bool operator==(const IndexEntry&) const = default;
};

class CacheIndex {
 public:
  // Opens cache_index.db in the configuration directory: creates the directory, the file and
  // both tables when missing and keeps existing rows. Errors carry SQLite's message.
  static Result<CacheIndex> open();
  // The same at an explicit file path.
  static Result<CacheIndex> open_at(const std::filesystem::path& file);
  static std::filesystem::path default_path();

  // No row is an empty optional. A NULL number, a non-integer column or an is_dir outside 32
  // bits is an error naming the column.
  Result<std::optional<IndexEntry>> get(std::string_view logical_path) const;
  // Inserts or replaces the row; last_synced_at is taken from the clock here.
  Result<void> upsert(const IndexEntry& entry);
  // Deleting a path without a row succeeds.
  Result<void> remove(std::string_view logical_path);

  CacheIndex(CacheIndex&&) noexcept = default;
  CacheIndex& operator=(CacheIndex&&) noexcept = default;

 private:
  struct Connection {
    sqlite3* db = nullptr;
    std::mutex lock;
    ~Connection();
  };
  explicit CacheIndex(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<Connection> connection_;
};

}  // namespace orbitfolio
