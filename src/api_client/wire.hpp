#pragma once

// The records the service sends, read strictly: a missing required key, a duplicate key or a
// value of the wrong type (null for a required key included) makes the whole body unreadable.

#include <cstdint>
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

}  // namespace orbitfolio
