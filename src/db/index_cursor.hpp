#pragma once

// Looks up the rows of paths met in byte order (a walk that visits each directory sorted so
// that its paths come in that order) by reading the index along its primary key, a run of rows
// at a time, instead of one lookup per path.
//
// `find` answers exactly what CacheIndex::get_with_stamp answers at that moment, for any order of
// paths: rows read ahead are used only while the index's epoch has not moved since they were
// read (nothing written, no batch ended), and a path at or before the previous one is looked up
// on its own. The order only decides how much is saved.
//
// Memory: at most kMaxRun rows are held.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/cache_index.hpp"

namespace orbitfolio {

class IndexCursor {
 public:
  // The first run after a fresh start is short, so that a pass that writes after every file
  // (each read again) pays about a lookup per file; runs double while nothing is written.
  static constexpr int kFirstRun = 8;
  static constexpr int kMaxRun = 512;

  explicit IndexCursor(const CacheIndex& index) : index_(index) {}

  Result<RowWithStamp> find(std::string_view logical_path);

 private:
  // Rows ahead of the previous path are still current and reach at least up to `path`.
  bool covers(std::string_view path) const;
  Result<void> read_run_from(std::string_view path);

  const CacheIndex& index_;
  std::vector<ScannedRow> rows_;
  std::string last_path_;  // the path of the last row in rows_
  size_t next_ = 0;        // the first row not yet passed
  bool at_end_ = false;    // rows_ reaches the end of the table
  uint64_t epoch_ = 0;     // the index's epoch when rows_ was read
  int run_ = kFirstRun;    // how many rows the next read asks for
  std::string previous_;   // the previous path asked for; empty before the first
  bool started_ = false;
};

}  // namespace orbitfolio
