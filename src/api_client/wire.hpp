#pragma once

// The records the service sends, read strictly: a missing required key, a duplicate key or a
// value of the wrong type (null for a required key included) makes the whole body unreadable.

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orbitfolio {

struct LoginResponse {
  std::string token;
  uint64_t customer_id = 0;
  int64_t user_id = 0;
  std::string display_name;
  std::string customer_name;
};

struct ChangeEntry {
  std::string scope;
  std::optional<int64_t> user_id;
  std::string relative_path;
  bool is_dir = false;
  std::optional<std::string> etag;
  std::optional<int64_t> size;
  int64_t revision = 0;
  std::optional<std::string> deleted_at;  // present: the entry was deleted
};

struct ChangesResponse {
  std::vector<ChangeEntry> changes;
  int64_t current_revision = 0;
};

// Each fails with the reader's reason; callers report "error decoding response body".
Result<LoginResponse> parse_login_response(std::string_view body);
Result<ChangesResponse> parse_changes_response(std::string_view body);

// Deeper nesting than this anywhere in a feed body makes it unreadable: nothing the service
// sends needs more than three levels, and a hostile body must not cost memory per level.
inline constexpr size_t kMaxFeedDepth = 64;

// What reading a whole feed body found besides its entries.
struct FeedSummary {
  uint64_t entries = 0;
  int64_t current_revision = 0;
};

// Reads a change feed body in one pass and in constant memory, with the same strictness as
// parse_changes_response. Each entry goes to `on_entry` (when given) as soon as it is read;
// returning false stops the reading there, with success. A body that turns out broken after
// some entries fails only then: callers that must not act on a broken feed read it once
// without `on_entry` to check it, then again to act.
using FeedEntryFn = std::function<bool(ChangeEntry&&)>;
Result<FeedSummary> read_changes(std::istream& body, const FeedEntryFn& on_entry);
Result<FeedSummary> read_changes(std::string_view body, const FeedEntryFn& on_entry);

}  // namespace orbitfolio
