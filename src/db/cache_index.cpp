#include "db/cache_index.hpp"

#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "config/app_config.hpp"

namespace orbitfolio {

namespace {
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries (relative_path TEXT PRIMARY KEY, etag TEXT, revision "
    "INTEGER, size INTEGER, local_mtime INTEGER, server_mtime INTEGER, is_dir INTEGER, "
    "last_synced_at INTEGER); "
    "CREATE TABLE IF NOT EXISTS pending (relative_path TEXT PRIMARY KEY, op TEXT, local_etag "
    "TEXT, attempts INTEGER DEFAULT 0);";
constexpr const char* kSelect =
    "SELECT relative_path, etag, revision, size, local_mtime, server_mtime, is_dir FROM entries "
    "WHERE relative_path=?";
constexpr const char* kUpsert =
    "INSERT INTO entries (relative_path, etag, revision, size, local_mtime, server_mtime, "
    "is_dir, last_synced_at) VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(relative_path) DO UPDATE SET "
    "etag=excluded.etag, revision=excluded.revision, size=excluded.size, "
    "local_mtime=excluded.local_mtime, server_mtime=excluded.server_mtime, "
    "is_dir=excluded.is_dir, last_synced_at=excluded.last_synced_at";
constexpr const char* kDelete = "DELETE FROM entries WHERE relative_path=?";
constexpr int kBusyTimeoutMs = 5000;

Error sqlite_error(sqlite3* db) {
  return Error{sqlite3_errmsg(db)};
}

// Owns one prepared statement; statements are prepared per call, never cached.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : rc_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind_text(int i, std::string_view text) {
    // A null pointer would bind NULL; an empty etag must stay the empty text.
    sqlite3_bind_text(stmt_, i, text.data() ? text.data() : "", static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void bind_int(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

Result<int64_t> integer_column(sqlite3_stmt* stmt, int i, const char* name) {
  if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER) {
    return Error{std::string("column ") + name + ": expected an integer"};
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
}

std::string text_column(sqlite3_stmt* stmt, int i) {
  const auto* p = sqlite3_column_text(stmt, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}
}  // namespace

CacheIndex::Connection::~Connection() {
  if (db) sqlite3_close_v2(db);
}

std::filesystem::path CacheIndex::default_path() {
  return dirs_path() / "cache_index.db";
}

Result<CacheIndex> CacheIndex::open() {
  return open_at(default_path());
}

Result<CacheIndex> CacheIndex::open_at(const std::filesystem::path& file) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);

  auto connection = std::make_unique<Connection>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
    Error error = connection->db ? sqlite_error(connection->db) : Error{"out of memory"};
    return error;  // the connection's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(connection->db, 1);
  sqlite3_busy_timeout(connection->db, kBusyTimeoutMs);
  if (sqlite3_exec(connection->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite_error(connection->db);
  }
  return CacheIndex(std::move(connection));
}

Result<std::optional<IndexEntry>> CacheIndex::get(std::string_view logical_path) const {
  std::lock_guard lock(connection_->lock);
  sqlite3* db = connection_->db;
  Statement stmt(db, kSelect);
  if (!stmt.ok()) return sqlite_error(db);
  stmt.bind_text(1, logical_path);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<IndexEntry>{};
  if (rc != SQLITE_ROW) return sqlite_error(db);

  sqlite3_stmt* s = stmt.get();
  IndexEntry e;
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return Error{"column relative_path: expected text"};
  e.relative_path = text_column(s, 0);
  const int etag_type = sqlite3_column_type(s, 1);
  if (etag_type != SQLITE_NULL && etag_type != SQLITE_TEXT) return Error{"column etag: expected text"};
  e.etag = text_column(s, 1);
  const struct {
    int column;
    const char* name;
    int64_t* out;
  } numbers[] = {{2, "revision", &e.revision},
                 {3, "size", &e.size},
                 {4, "local_mtime", &e.local_mtime},
                 {5, "server_mtime", &e.server_mtime}};
  for (const auto& n : numbers) {
    auto v = integer_column(s, n.column, n.name);
    if (!v) return Error{v.error()};
    *n.out = *v;
  }
  auto is_dir = integer_column(s, 6, "is_dir");
  if (!is_dir) return Error{is_dir.error()};
  if (*is_dir < std::numeric_limits<int32_t>::min() || *is_dir > std::numeric_limits<int32_t>::max()) {
    return Error{"column is_dir: out of range integral type conversion attempted"};
  }
  e.is_dir = *is_dir != 0;
  return std::optional<IndexEntry>{std::move(e)};
}

Result<void> CacheIndex::upsert(const IndexEntry& entry) {
  std::lock_guard lock(connection_->lock);
  sqlite3* db = connection_->db;
  Statement stmt(db, kUpsert);
  if (!stmt.ok()) return sqlite_error(db);
  stmt.bind_text(1, entry.relative_path);
  stmt.bind_text(2, entry.etag);
  stmt.bind_int(3, entry.revision);
  stmt.bind_int(4, entry.size);
  stmt.bind_int(5, entry.local_mtime);
  stmt.bind_int(6, entry.server_mtime);
  stmt.bind_int(7, entry.is_dir ? 1 : 0);
  stmt.bind_int(8, Clock::now_unix());
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return sqlite_error(db);
  return {};
}

Result<void> CacheIndex::remove(std::string_view logical_path) {
  std::lock_guard lock(connection_->lock);
  sqlite3* db = connection_->db;
  Statement stmt(db, kDelete);
  if (!stmt.ok()) return sqlite_error(db);
  stmt.bind_text(1, logical_path);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return sqlite_error(db);
  return {};
}

}  // namespace orbitfolio
