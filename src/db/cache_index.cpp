/*
 * Keeps per-path sync records in one SQLite database: index rows, file stamps, digests and recent
 * versions, plus named settings. The public methods work through Connection, which takes the lock,
 * enters the current batch and runs a prepared statement. The batch is one long transaction that
 * reads join too; it ends when it holds enough rows, when a call finds it too old, on an explicit
 * commit or on destruction. A failed commit rolls back everything since the batch began, so a
 * write that succeeded is not lasting until its batch is committed.
 */
#include "db/cache_index.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <system_error>

#include "common/clock.hpp"
#include "common/fs_util.hpp"
#include "config/app_config.hpp"

namespace orbitfolio {

namespace {
// SQLite does not enforce these column types, which is why entry_from_row checks the values it
// reads. IF NOT EXISTS lets the text run at every open; it also means that a column added here
// does not reach a table that already exists.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries (relative_path TEXT PRIMARY KEY, etag TEXT, revision "
    "INTEGER, size INTEGER, local_mtime INTEGER, server_mtime INTEGER, is_dir INTEGER, "
    "last_synced_at INTEGER); "
    "CREATE TABLE IF NOT EXISTS pending (relative_path TEXT PRIMARY KEY, op TEXT, local_etag "
    "TEXT, attempts INTEGER DEFAULT 0);";
// Tables of this program's own beside the two above, which other tools may read as they are.
constexpr const char* kOwnSchema =
    "CREATE TABLE IF NOT EXISTS stamps (relative_path TEXT PRIMARY KEY, device INTEGER, inode "
    "INTEGER, size INTEGER, mtime_ns INTEGER, ctime_ns INTEGER, sha1 TEXT, taken_at_ns INTEGER); "
    "CREATE TABLE IF NOT EXISTS synced_digests (relative_path TEXT PRIMARY KEY, sha1 TEXT); "
    "CREATE TABLE IF NOT EXISTS synced_versions (relative_path TEXT, seq INTEGER, sha1 TEXT, mtime_ns "
    "INTEGER, "
    "PRIMARY KEY (relative_path, seq)); "
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value); "
    "CREATE TABLE IF NOT EXISTS entries_set_aside (relative_path TEXT, etag TEXT, revision INTEGER, "
    "size INTEGER, local_mtime INTEGER, server_mtime INTEGER, is_dir INTEGER, last_synced_at INTEGER, "
    "set_aside_at INTEGER);";
// entry_from_row reads these columns by position, 0 to 6, so the joined queries below must start
// with the same seven in the same order. last_synced_at is written but not read by them.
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
// stamp_from_row expects these seven columns in this order; the joined queries repeat them from
// column 7 on.
constexpr const char* kSelectStamp =
    "SELECT device, inode, size, mtime_ns, ctime_ns, sha1, taken_at_ns FROM stamps WHERE relative_path=?";
// A file's row and its stamp in one lookup: the local pass asks for both of every file.
constexpr const char* kSelectWithStamp =
    "SELECT e.relative_path, e.etag, e.revision, e.size, e.local_mtime, e.server_mtime, e.is_dir, s.device, "
    "s.inode, s.size, s.mtime_ns, s.ctime_ns, s.sha1, s.taken_at_ns FROM entries e LEFT JOIN stamps s ON "
    "s.relative_path = e.relative_path WHERE e.relative_path=?";
// The same for a run of rows in the primary key's order, for a walk that meets paths in that order.
constexpr const char* kScanWithStamp =
    "SELECT e.relative_path, e.etag, e.revision, e.size, e.local_mtime, e.server_mtime, e.is_dir, s.device, "
    "s.inode, s.size, s.mtime_ns, s.ctime_ns, s.sha1, s.taken_at_ns FROM entries e LEFT JOIN stamps s ON "
    "s.relative_path = e.relative_path WHERE e.relative_path >= ?1 ORDER BY e.relative_path LIMIT ?2";
constexpr const char* kUpsertStamp =
    "INSERT OR REPLACE INTO stamps (relative_path, device, inode, size, mtime_ns, ctime_ns, sha1, "
    "taken_at_ns) VALUES (?,?,?,?,?,?,?,?)";
constexpr const char* kDeleteStamp = "DELETE FROM stamps WHERE relative_path=?";
// Changes nothing unless the stored stamp still matches in all five values, and moves the time
// only forward: with taken_at_ns 100 stored, 90 is ignored and 120 is kept. The digest stays as it
// was.
constexpr const char* kRenewStamp =
    "UPDATE stamps SET taken_at_ns=?7 WHERE relative_path=?1 AND device=?2 AND inode=?3 AND size=?4 AND "
    "mtime_ns=?5 AND ctime_ns=?6 AND taken_at_ns<?7";
// The value column has no declared type, so SQLite keeps a number as an integer and a text as
// text, even a text such as "5"; number_value and text_value rely on that to tell them apart.
constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key=?";
constexpr const char* kUpsertSetting = "INSERT OR REPLACE INTO settings (key, value) VALUES (?,?)";
constexpr const char* kSelectSynced = "SELECT sha1 FROM synced_digests WHERE relative_path=?";
constexpr const char* kUpsertSynced =
    "INSERT OR REPLACE INTO synced_digests (relative_path, sha1) VALUES (?,?)";
constexpr const char* kDeleteSynced = "DELETE FROM synced_digests WHERE relative_path=?";
// Numbers the versions per path: with no rows MAX is NULL and the first seq is 1, and after 3, 4,
// 5 comes 6.
constexpr const char* kAppendVersion =
    "INSERT INTO synced_versions (relative_path, seq, sha1, mtime_ns) VALUES (?1, (SELECT IFNULL(MAX(seq), "
    "0) + 1 "
    "FROM synced_versions WHERE relative_path=?1), ?2, ?3)";
// Keeps the last kSyncedVersionsKept versions of a path.
constexpr const char* kTrimVersions =
    "DELETE FROM synced_versions WHERE relative_path=?1 AND seq <= (SELECT MAX(seq) FROM synced_versions "
    "WHERE "
    "relative_path=?1) - ?2";
constexpr const char* kSelectVersions =
    "SELECT sha1, mtime_ns FROM synced_versions WHERE relative_path=? ORDER BY seq DESC";
constexpr const char* kDeleteVersions = "DELETE FROM synced_versions WHERE relative_path=?";
constexpr const char* kAnyRow = "SELECT 1 FROM entries LIMIT 1";
// The rows of another folder or account: kept for whoever wants to look, never read again.
std::string set_aside_sql(int64_t now) {
  // Runs its own transaction, so no batch may be open. The INSERT names no columns and relies on
  // entries_set_aside having the eight of entries in this order, with set_aside_at last. The
  // settings table is left as it is.
  return "BEGIN; INSERT INTO entries_set_aside SELECT relative_path, etag, revision, size, local_mtime, "
         "server_mtime, is_dir, last_synced_at, " +
         std::to_string(now) +
         " FROM entries; DELETE FROM entries; DELETE FROM stamps; DELETE FROM synced_digests; "
         "DELETE FROM synced_versions; COMMIT;";
}
// Five seconds: how long a call waits for another connection's lock before SQLite answers that the
// database is busy.
constexpr int kBusyTimeoutMs = 5000;

// Takes the message of the connection's latest failure, so it must be called before anything else
// runs on that connection.
Error sqlite_error(sqlite3* db) {
  return Error{sqlite3_errmsg(db)};
}

// One prepared statement, prepared once per connection and reset after every use: preparing
// and finalising afresh for each of a hundred thousand files cost more than the lookups.
class Statement {
 public:
  Statement() = default;
  ~Statement() { finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Drops any earlier statement first, so preparing twice does not leak. After a failure stmt_ is
  // null, and finalizing null does nothing.
  bool prepare(sqlite3* db, const char* sql) {
    finalize();
    return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  void finalize() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the view need only live through this call, and
  // the explicit length means it need not end in NUL. Parameter indexes start at 1.
  void bind_text(int i, std::string_view text) {
    // A null pointer would bind NULL; an empty etag must stay the empty text.
    sqlite3_bind_text(stmt_, i, text.data() ? text.data() : "", static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void bind_int(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  // Leaves the statement ready for its next use, whatever its last step returned.
  void reset() {
    // sqlite3_reset repeats the error of the last step, which the caller has already seen, so its
    // result is dropped. Clearing the bindings is a step of its own: a reset alone keeps the old
    // values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets the statement when the call that used it returns.
struct ResetOnExit {
  Statement& statement;
  // Also ends a SELECT that stopped after its first row, which would otherwise keep its cursor
  // open.
  ~ResetOnExit() { statement.reset(); }
};

Result<int64_t> integer_column(sqlite3_stmt* stmt, int i, const char* name) {
  // NULL counts as a wrong type here. The type is asked for first because sqlite3_column_int64
  // would quietly turn NULL or a word into 0.
  if (sqlite3_column_type(stmt, i) != SQLITE_INTEGER) {
    return Error{std::string("column ") + name + ": expected an integer"};
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
}

std::string text_column(sqlite3_stmt* stmt, int i) {
  // The text call comes before the byte count, since it may convert the value and so change its
  // length. The count keeps any NUL bytes inside the text.
  const auto* p = sqlite3_column_text(stmt, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

Result<IndexEntry> entry_from_row(sqlite3_stmt* s) {
  IndexEntry e;
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return Error{"column relative_path: expected text"};
  e.relative_path = text_column(s, 0);
  // A NULL etag is accepted and read as the empty text; a number is refused.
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
  // Any non-zero value within 32 bits means a directory: 2 does, while 2147483648 is an error.
  if (*is_dir < std::numeric_limits<int32_t>::min() || *is_dir > std::numeric_limits<int32_t>::max()) {
    return Error{"column is_dir: out of range integral type conversion attempted"};
  }
  e.is_dir = *is_dir != 0;
  return e;
}

// The stamp in the seven columns from `first` on.
std::optional<StampRecord> stamp_from_row(sqlite3_stmt* s, int first = 0) {
  // A stamp is all or nothing: one value of the wrong type makes it absent. That also covers a row
  // without a stamp, where the LEFT JOIN fills all seven columns with NULL.
  for (int i : {0, 1, 2, 3, 4, 6}) {
    if (sqlite3_column_type(s, first + i) != SQLITE_INTEGER) return std::nullopt;
  }
  if (sqlite3_column_type(s, first + 5) != SQLITE_TEXT) return std::nullopt;
  StampRecord r;
  // put_stamp stores device and inode bit for bit as signed integers, so 18446744073709551615 lies
  // in the table as -1 and comes back unchanged here.
  r.stamp.device = static_cast<uint64_t>(sqlite3_column_int64(s, first));
  r.stamp.inode = static_cast<uint64_t>(sqlite3_column_int64(s, first + 1));
  r.stamp.size = sqlite3_column_int64(s, first + 2);
  r.stamp.mtime_ns = sqlite3_column_int64(s, first + 3);
  r.stamp.ctime_ns = sqlite3_column_int64(s, first + 4);
  r.sha1 = text_column(s, first + 5);
  r.taken_at_ns = sqlite3_column_int64(s, first + 6);
  return r;
}

// What Connection::lookup makes of the row it found.
Result<std::optional<IndexEntry>> entry_value(sqlite3_stmt* s) {
  auto entry = entry_from_row(s);
  if (!entry) return Error{entry.error()};
  return std::optional<IndexEntry>{std::move(*entry)};
}
Result<std::optional<RowWithStamp>> entry_with_stamp_value(sqlite3_stmt* s) {
  auto entry = entry_from_row(s);
  if (!entry) return Error{entry.error()};
  // Columns 0 to 6 are the entry, so the stamp starts at 7. A malformed entry is an error, but a
  // malformed stamp is only a missing one.
  return std::optional<RowWithStamp>{RowWithStamp{std::move(*entry), stamp_from_row(s, 7)}};
}
Result<std::optional<StampRecord>> stamp_value(sqlite3_stmt* s) {
  return stamp_from_row(s);
}
// A setting of the other kind reads as none.
Result<std::optional<int64_t>> number_value(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return std::optional<int64_t>{};
  return std::optional<int64_t>{sqlite3_column_int64(s, 0)};
}
Result<std::optional<std::string>> text_value(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 0) != SQLITE_TEXT) return std::optional<std::string>{};
  return std::optional<std::string>{text_column(s, 0)};
}
}  // namespace

// One database handle with its statements and the batch in progress. SQLite's own mutex is off
// (SQLITE_OPEN_NOMUTEX), so lock must be held around all use of it once other threads can reach
// the index; enter_batch, execute, commit and failed expect the caller to hold it.
struct CacheIndex::Connection {
  sqlite3* db = nullptr;
  std::mutex lock;
  // True from BEGIN until the commit, a rollback, or a failure after which SQLite has no
  // transaction left.
  bool in_batch = false;
  // Counts executed writes, not changed rows: a DELETE that found nothing counts too.
  int batch_rows = 0;
  std::chrono::steady_clock::time_point batch_started;
  // See CacheIndex::epoch().
  uint64_t epoch = 0;
  // Each statement here must also appear in prepare() and in all_statements().
  Statement select, select_with_stamp, scan_with_stamp, upsert, remove, select_stamp, upsert_stamp,
      remove_stamp, renew_stamp, select_setting, upsert_setting, select_synced, upsert_synced, remove_synced,
      any_row, append_version, trim_versions, select_versions, remove_versions;
  // Runs before every commit; a failure keeps the batch from committing.
  std::function<Result<void>()> before_commit;

  ~Connection() {
    // Whatever the batch holds is committed, so a run that ends early keeps what it did.
    (void)commit();
    // A connection with live statements cannot close.
    for (Statement* s : all_statements()) s->finalize();
    if (db) sqlite3_close_v2(db);
  }

  // The size must match the list: with fewer than 19 entries the rest would be null pointers,
  // which the destructor dereferences.
  std::array<Statement*, 19> all_statements() {
    return {&scan_with_stamp, &select,          &select_with_stamp, &upsert,         &remove,
            &select_stamp,    &upsert_stamp,    &remove_stamp,      &renew_stamp,    &select_setting,
            &upsert_setting,  &select_synced,   &upsert_synced,     &remove_synced,  &any_row,
            &append_version,  &trim_versions,   &select_versions,   &remove_versions};
  }

  // Needs the tables to exist, because SQLite resolves their names and columns when it prepares a
  // statement.
  Result<void> prepare() {
    const struct {
      Statement* statement;
      const char* sql;
    } all[] = {{&select, kSelect},
               {&select_with_stamp, kSelectWithStamp},
               {&scan_with_stamp, kScanWithStamp},
               {&upsert, kUpsert},
               {&remove, kDelete},
               {&select_stamp, kSelectStamp},
               {&upsert_stamp, kUpsertStamp},
               {&remove_stamp, kDeleteStamp},
               {&renew_stamp, kRenewStamp},
               {&select_setting, kSelectSetting},
               {&upsert_setting, kUpsertSetting},
               {&select_synced, kSelectSynced},
               {&upsert_synced, kUpsertSynced},
               {&remove_synced, kDeleteSynced},
               {&any_row, kAnyRow},
               {&append_version, kAppendVersion},
               {&trim_versions, kTrimVersions},
               {&select_versions, kSelectVersions},
               {&remove_versions, kDeleteVersions}};
    for (const auto& s : all) {
      if (!s.statement->prepare(db, s.sql)) return sqlite_error(db);
    }
    return {};
  }

  // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O
  // error); the batch is gone then and the next call must begin a new one.
  Error failed() {
    ++epoch;
    Error error = sqlite_error(db);
    // Autocommit is on only outside a transaction. If it is still off, the batch stays open with
    // its earlier rows and the next call goes on in it.
    if (sqlite3_get_autocommit(db)) in_batch = false;
    return error;
  }

  // Every call runs inside the batch; an old batch is committed before a new one begins.
  Result<void> enter_batch() {
    // The age is tested only when a call arrives. No timer ends an idle batch, which keeps its
    // write lock until the next call, an explicit commit or destruction.
    if (in_batch && std::chrono::steady_clock::now() - batch_started >= kBatchAge) {
      if (auto done = commit(); !done) return done;
    }
    if (in_batch) return {};
    // IMMEDIATE: a deferred batch that began with a read could not later take the write lock
    // once another process (a login) had written meanwhile; SQLite answers that at once, without
    // the busy timeout. Taken at the start, the lock waits like any other.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
    in_batch = true;
    batch_rows = 0;
    batch_started = std::chrono::steady_clock::now();
    return {};
  }

  Result<void> wrote_row() {
    // The write that fills the batch commits it, so that write also returns any commit error.
    if (++batch_rows >= kBatchRows) return commit();
    return {};
  }

  Result<void> commit() {
    if (!in_batch) return {};
    // Once the write lock is given up another process can change rows, so what was read before may
    // no longer be current.
    ++epoch;
    if (before_commit) {
      // The hook runs while the batch is still open and, outside the destructor, under lock: it
      // must not call the index, which would lock the same mutex again. If it fails, the batch is
      // rolled back and its rows are lost.
      if (auto ready = before_commit(); !ready) {
        in_batch = false;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ready;
      }
    }
    in_batch = false;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
    // The message is read before ROLLBACK, which would replace it.
    Error error = sqlite_error(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  }

  // Runs a statement that returns no row, inside the batch.
  Result<void> execute(Statement& statement) {
    ResetOnExit reset{statement};
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return failed();
    // A statement that reached SQLITE_DONE no longer holds up a commit, so wrote_row may commit
    // before the reset runs.
    return wrote_row();
  }

  // One written row: `bind` fills the statement, which then runs inside the batch.
  template <typename Bind>
  Result<void> write(Statement& statement, Bind bind) {
    std::lock_guard guard(lock);
    if (auto in = enter_batch(); !in) return in;
    // The epoch moves before the outcome is known, so a failed write counts as a change too.
    ++epoch;
    bind(statement);
    return execute(statement);
  }

  // A lookup of at most one row, inside the batch: `key` (if any) is bound as the first
  // parameter, and `read` turns the row into a value (Result<std::optional<T>>) before the
  // statement is reset. No row is an empty optional.
  template <typename T, typename Read>
  Result<std::optional<T>> lookup(Statement& statement, std::optional<std::string_view> key, Read read) {
    std::lock_guard guard(lock);
    if (auto in = enter_batch(); !in) return Error{in.error()};
    ResetOnExit reset{statement};
    if (key) statement.bind_text(1, *key);
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return std::optional<T>{};
    if (rc != SQLITE_ROW) return failed();
    // The reader must copy what it needs: pointers into the row die with the reset that follows.
    return read(statement.get());
  }
};

CacheIndex::CacheIndex(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Defaulted here, after Connection is defined, because destroying the unique_ptr needs the
// complete type.
CacheIndex::~CacheIndex() = default;

std::filesystem::path CacheIndex::default_path() {
  return dirs_path() / "cache_index.db";
}

Result<CacheIndex> CacheIndex::open() {
  return open_at(default_path());
}

Result<CacheIndex> CacheIndex::open_at(const std::filesystem::path& file) {
  // A failure here is reported by what follows.
  if (file.has_parent_path()) (void)create_private_dir(file.parent_path());

  // SQLite gives its journal the database's mode: both must be the user's alone. Where that
  // fails, opening the file below reports the real problem in SQLite's words.
  (void)ensure_private_file(file);
  auto connection = std::make_unique<Connection>();
  // NOMUTEX leaves the locking to Connection::lock. URI makes SQLite treat a name that starts with
  // "file:" as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 usually leaves a handle even on failure, and the reason is read from it;
    // there is none only when memory ran out.
    Error error = connection->db ? sqlite_error(connection->db) : Error{"out of memory"};
    return error;  // the connection's destructor closes the half-open handle
  }
  sqlite3_extended_result_codes(connection->db, 1);
  // Set before the schema runs, so creating the tables waits for another process as well.
  sqlite3_busy_timeout(connection->db, kBusyTimeoutMs);
  for (const char* batch : {kSchema, kOwnSchema}) {
    if (sqlite3_exec(connection->db, batch, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqlite_error(connection->db);
    }
  }
  if (auto prepared = connection->prepare(); !prepared) return Error{prepared.error()};
  return CacheIndex(std::move(connection));
}

Result<std::optional<IndexEntry>> CacheIndex::get(std::string_view logical_path) const {
  return connection_->lookup<IndexEntry>(connection_->select, logical_path, entry_value);
}

Result<RowWithStamp> CacheIndex::get_with_stamp(std::string_view logical_path) const {
  auto found =
      connection_->lookup<RowWithStamp>(connection_->select_with_stamp, logical_path, entry_with_stamp_value);
  if (!found) return Error{found.error()};
  // No row becomes a default RowWithStamp instead of an empty optional.
  return std::move(*found).value_or(RowWithStamp{});
}

Result<std::vector<ScannedRow>> CacheIndex::rows_from(std::string_view from, int limit) const {
  std::lock_guard guard(connection_->lock);
  if (auto in = connection_->enter_batch(); !in) return Error{in.error()};
  Statement& statement = connection_->scan_with_stamp;
  ResetOnExit reset{statement};
  // The start is inclusive: with a, b and c stored, a scan from b gives b and c.
  statement.bind_text(1, from);
  statement.bind_int(2, limit);
  std::vector<ScannedRow> rows;
  // SQLite takes a negative limit as no limit, so -1 returns every text path from the start on;
  // the clamp keeps it from becoming a huge size in the cast.
  rows.reserve(static_cast<size_t>(std::max(limit, 0)));
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return connection_->failed();
    // Blobs sort after all text: the text paths are done.
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) return rows;
    auto found = entry_with_stamp_value(statement.get());
    if (!found) {
      // A malformed row is kept as an error with its path instead of ending the scan, so the rows
      // after it are still delivered.
      rows.push_back(ScannedRow{Error{found.error()}, text_column(statement.get(), 0)});
    } else {
      rows.push_back(ScannedRow{std::move(**found), {}});
    }
  }
}

// Moves on with writes, commits of an open batch, failed statements and set_aside_rows, but not
// with reads inside an open batch. Since every end of a batch counts, an unchanged value means
// that rows read under it still hold.
uint64_t CacheIndex::epoch() const {
  std::lock_guard guard(connection_->lock);
  return connection_->epoch;
}

Result<void> CacheIndex::upsert(const IndexEntry& entry) {
  return connection_->write(connection_->upsert, [&](Statement& stmt) {
    stmt.bind_text(1, entry.relative_path);
    stmt.bind_text(2, entry.etag);
    stmt.bind_int(3, entry.revision);
    stmt.bind_int(4, entry.size);
    stmt.bind_int(5, entry.local_mtime);
    stmt.bind_int(6, entry.server_mtime);
    stmt.bind_int(7, entry.is_dir ? 1 : 0);
    stmt.bind_int(8, Clock::now_unix());
  });
}

Result<void> CacheIndex::remove(std::string_view logical_path) {
  // Each delete is a write of its own and succeeds when the path has no such row, so removing an
  // unknown path is no error. The index row goes first, and a failure skips the deletes after it.
  for (Statement* stmt : {&connection_->remove, &connection_->remove_stamp, &connection_->remove_synced,
                          &connection_->remove_versions}) {
    auto done = connection_->write(*stmt, [&](Statement& s) { s.bind_text(1, logical_path); });
    if (!done) return done;
  }
  return {};
}

Result<std::optional<StampRecord>> CacheIndex::get_stamp(std::string_view logical_path) const {
  return connection_->lookup<StampRecord>(connection_->select_stamp, logical_path, stamp_value);
}

Result<void> CacheIndex::put_stamp(std::string_view logical_path, const StampRecord& record) {
  return connection_->write(connection_->upsert_stamp, [&](Statement& stmt) {
    stmt.bind_text(1, logical_path);
    stmt.bind_int(2, static_cast<int64_t>(record.stamp.device));
    stmt.bind_int(3, static_cast<int64_t>(record.stamp.inode));
    stmt.bind_int(4, record.stamp.size);
    stmt.bind_int(5, record.stamp.mtime_ns);
    stmt.bind_int(6, record.stamp.ctime_ns);
    stmt.bind_text(7, record.sha1);
    stmt.bind_int(8, record.taken_at_ns);
  });
}

Result<void> CacheIndex::renew_stamp(std::string_view logical_path, const FileStamp& stamp,
                                     int64_t taken_at_ns) {
  // A stamp that is missing, differs or is already as new leaves the table unchanged, and the call
  // still succeeds.
  return connection_->write(connection_->renew_stamp, [&](Statement& stmt) {
    stmt.bind_text(1, logical_path);
    stmt.bind_int(2, static_cast<int64_t>(stamp.device));
    stmt.bind_int(3, static_cast<int64_t>(stamp.inode));
    stmt.bind_int(4, stamp.size);
    stmt.bind_int(5, stamp.mtime_ns);
    stmt.bind_int(6, stamp.ctime_ns);
    stmt.bind_int(7, taken_at_ns);
  });
}

Result<std::optional<int64_t>> CacheIndex::get_number(std::string_view key) const {
  return connection_->lookup<int64_t>(connection_->select_setting, key, number_value);
}

Result<void> CacheIndex::put_number(std::string_view key, int64_t value) {
  // Numbers and texts share one set of keys: a number written to a key that held a text replaces
  // it, and get_text then finds none.
  return connection_->write(connection_->upsert_setting, [&](Statement& stmt) {
    stmt.bind_text(1, key);
    stmt.bind_int(2, value);
  });
}

Result<std::optional<std::string>> CacheIndex::get_text(std::string_view key) const {
  return connection_->lookup<std::string>(connection_->select_setting, key, text_value);
}

Result<void> CacheIndex::put_text(std::string_view key, std::string_view value) {
  return connection_->write(connection_->upsert_setting, [&](Statement& stmt) {
    stmt.bind_text(1, key);
    stmt.bind_text(2, value);
  });
}

Result<std::optional<std::string>> CacheIndex::get_synced_digest(std::string_view logical_path) const {
  return connection_->lookup<std::string>(connection_->select_synced, logical_path, text_value);
}

Result<void> CacheIndex::put_synced_digest(std::string_view logical_path, std::string_view sha1) {
  return connection_->write(connection_->upsert_synced, [&](Statement& stmt) {
    stmt.bind_text(1, logical_path);
    stmt.bind_text(2, sha1);
  });
}

Result<void> CacheIndex::record_synced_version(std::string_view logical_path, std::string_view sha1,
                                               int64_t mtime_ns) {
  if (auto noted = put_synced_digest(logical_path, sha1); !noted) return noted;
  auto appended = connection_->write(connection_->append_version, [&](Statement& stmt) {
    stmt.bind_text(1, logical_path);
    stmt.bind_text(2, sha1);
    stmt.bind_int(3, mtime_ns);
  });
  if (!appended) return appended;
  // Trims after the append, so the new version counts among those kept. With a limit of 3, say,
  // and newest seq 6, rows up to 3 go and 4, 5, 6 stay; with newest seq 2 the bound is -1 and
  // nothing goes.
  return connection_->write(connection_->trim_versions, [&](Statement& stmt) {
    stmt.bind_text(1, logical_path);
    stmt.bind_int(2, kSyncedVersionsKept);
  });
}

Result<std::vector<SyncedVersion>> CacheIndex::get_synced_versions(std::string_view logical_path) const {
  std::lock_guard guard(connection_->lock);
  if (auto in = connection_->enter_batch(); !in) return Error{in.error()};
  Statement& statement = connection_->select_versions;
  ResetOnExit reset{statement};
  statement.bind_text(1, logical_path);
  std::vector<SyncedVersion> versions;
  // Rows arrive newest first, by seq; a path without versions gives an empty vector, not an error.
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return versions;
    if (rc != SQLITE_ROW) return connection_->failed();
    // A malformed row only costs what it would have told.
    if (sqlite3_column_type(statement.get(), 1) != SQLITE_INTEGER) continue;
    versions.push_back(
        SyncedVersion{text_column(statement.get(), 0), sqlite3_column_int64(statement.get(), 1)});
  }
}

void CacheIndex::set_before_commit(std::function<Result<void>()> hook) {
  std::lock_guard guard(connection_->lock);
  // Replaces any earlier hook; an empty function removes it.
  connection_->before_commit = std::move(hook);
}

Result<bool> CacheIndex::has_rows() const {
  // The query yields the integer 1 if there is any row, so number_value gives a value exactly when
  // the table is not empty. No key is bound, as the query has no parameter.
  auto one = connection_->lookup<int64_t>(connection_->any_row, std::nullopt, number_value);
  if (!one) return Error{one.error()};
  return one->has_value();
}

Result<void> CacheIndex::set_aside_rows() {
  std::lock_guard lock(connection_->lock);
  // Ends the open batch first: SQLite refuses a BEGIN inside a transaction. If that commit fails,
  // nothing is set aside.
  if (auto done = connection_->commit(); !done) return done;
  ++connection_->epoch;
  if (sqlite3_exec(connection_->db, set_aside_sql(Clock::now_unix()).c_str(), nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    // sqlite3_exec stops at the first failing statement, possibly with the transaction still open;
    // ROLLBACK then undoes the copy and the deletes together.
    Error error = sqlite_error(connection_->db);
    sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  }
  return {};
}

Result<void> CacheIndex::commit() {
  std::lock_guard lock(connection_->lock);
  // Without an open batch this does nothing and succeeds; the next read or write begins a new one.
  return connection_->commit();
}

}  // namespace orbitfolio
