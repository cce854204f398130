// The cache index's cost on its own: the engine's schema and upsert statement, one statement
// prepared per row and one autocommit transaction per row, as src/db/cache_index.cpp does.
// The journal and batch switches exist to show what other schemes would cost on the same
// disk in the same run; the floor itself is always taken with the defaults.
//
//   sqlite_floor DB_FILE ROWS [--journal delete|wal] [--synchronous full|normal|off]
//                [--batch N] [--select-first] [--files DIR]
//
// --files DIR also writes a 4 KiB file per row the way a download lands (temporary file,
// then rename), to show what each commit's fsync costs when other files change beside it.
//
// Prints one JSON object: rows, seconds, microseconds per row.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copied from the engine on purpose: a different statement would measure something else.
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

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "sqlite_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: sqlite_floor DB_FILE ROWS [--journal delete|wal] "
                 "[--synchronous full|normal|off] [--batch N] [--select-first]\n");
    return 2;
  }
  const char* file = argv[1];
  const long rows = std::strtol(argv[2], nullptr, 10);
  std::string journal;
  std::string synchronous;
  long batch = 1;
  bool select_first = false;
  std::string files_dir;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--journal") && i + 1 < argc) {
      journal = argv[++i];
    } else if (!std::strcmp(argv[i], "--synchronous") && i + 1 < argc) {
      synchronous = argv[++i];
    } else if (!std::strcmp(argv[i], "--batch") && i + 1 < argc) {
      batch = std::strtol(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--files") && i + 1 < argc) {
      files_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--select-first")) {
      select_first = true;
    } else {
      std::fprintf(stderr, "sqlite_floor: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (rows <= 0 || batch <= 0) return 2;

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file, &db, flags, nullptr) != SQLITE_OK) die(db, "open");
  sqlite3_busy_timeout(db, 5000);
  if (!journal.empty()) exec(db, "PRAGMA journal_mode=" + journal);
  if (!synchronous.empty()) exec(db, "PRAGMA synchronous=" + synchronous);
  exec(db, kSchema);

  const std::string etag(40, 'a');
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rows; ++i) {
    if (batch > 1 && i % batch == 0) exec(db, "BEGIN");
    char path[64];
    std::snprintf(path, sizeof path, "company/d%03ld/f%05ld.bin", i / 100, i);
    if (!files_dir.empty()) {
      static const std::string block(4096, 'x');
      const std::string temp = files_dir + "/.partial-" + std::to_string(i);
      const std::string final_name = files_dir + "/f" + std::to_string(i) + ".bin";
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
          ::close(fd) != 0 || ::rename(temp.c_str(), final_name.c_str()) != 0) {
        std::perror("sqlite_floor: file");
        return 1;
      }
    }
    if (select_first) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, kSelect, -1, &s, nullptr) != SQLITE_OK) die(db, "prepare select");
      sqlite3_bind_text(s, 1, path, -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) {
      }
      sqlite3_finalize(s);
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, kUpsert, -1, &s, nullptr) != SQLITE_OK) die(db, "prepare upsert");
    sqlite3_bind_text(s, 1, path, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, etag.data(), static_cast<int>(etag.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, i + 1);
    sqlite3_bind_int64(s, 4, 4096);
    sqlite3_bind_int64(s, 5, 1700000000);
    sqlite3_bind_int64(s, 6, 1700000000);
    sqlite3_bind_int64(s, 7, 0);
    sqlite3_bind_int64(s, 8, 1700000000);
    if (sqlite3_step(s) != SQLITE_DONE) die(db, "upsert");
    sqlite3_finalize(s);
    if (batch > 1 && (i % batch == batch - 1 || i == rows - 1)) exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close_v2(db);
  std::printf("{\"rows\": %ld, \"seconds\": %.6f, \"us_per_row\": %.2f}\n", rows, seconds,
              seconds * 1e6 / static_cast<double>(rows));
  return 0;
}
