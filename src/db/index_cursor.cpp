#include "db/index_cursor.hpp"

#include <algorithm>

namespace orbitfolio {

bool IndexCursor::covers(std::string_view path) const {
  if (index_.epoch() != epoch_) return false;
  // Paths between the previous one and the last row read are all in rows_; beyond the last
  // row, only the end of the table vouches that there are none.
  return at_end_ || (!rows_.empty() && path <= last_path_);
}

Result<void> IndexCursor::read_run_from(std::string_view path) {
  // Rows read under an epoch that has moved may be stale: start short again.
  if (index_.epoch() != epoch_) run_ = kFirstRun;
  auto rows = index_.rows_from(path, run_);
  if (!rows) return Error{rows.error()};
  at_end_ = rows->size() < static_cast<size_t>(run_);
  rows_ = std::move(*rows);
  next_ = 0;
  // Kept apart: a row handed out is moved from, path and all.
  last_path_ = rows_.empty() ? std::string() : rows_.back().path();
  // The epoch after the read: reading may have begun a batch, which moves nothing.
  epoch_ = index_.epoch();
  run_ = std::min(run_ * 2, kMaxRun);
  return {};
}

Result<RowWithStamp> IndexCursor::find(std::string_view logical_path) {
  if (started_ && logical_path <= previous_) return index_.get_with_stamp(logical_path);
  started_ = true;
  previous_.assign(logical_path);
  if (!covers(logical_path)) {
    if (auto read = read_run_from(logical_path); !read) {
      rows_.clear();
      at_end_ = false;
      return Error{read.error()};
    }
  }
  while (next_ < rows_.size() && rows_[next_].path() < logical_path) ++next_;
  if (next_ == rows_.size() || rows_[next_].path() != logical_path) return RowWithStamp{};
  return std::move(rows_[next_++].found);
}

}  // namespace orbitfolio
