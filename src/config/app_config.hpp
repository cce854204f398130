#pragma once

// The persisted configuration, config.json in the configuration directory. The same record,
// with the same eight keys in the same order, is what the page receives and sends.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio {

struct AppConfig {
  uint64_t customer_id = 0;
  std::string username;
  std::string local_folder;
  bool sync_company = false;
  bool sync_user = false;
  int64_t last_seen_revision = 0;
  std::string display_name;
  std::string customer_name;

  bool operator==(const AppConfig&) const = default;

  // Signed in: a customer number, an account and a folder.
  bool is_signed_in() const { return customer_id != 0 && !username.empty() && !local_folder.empty(); }

  // Path of config.json; creates the configuration directory (0777 less the umask) and
  // ignores a failure to do so. Never fails.
  static std::filesystem::path config_path();
  // The configuration at start-up. A missing, unreadable or malformed file gives the default
  // configuration silently and is left as it is on disk. Never fails.
  static AppConfig load();
  // The same, but a file that exists and cannot be read or is malformed is an error naming
  // the file: "config.json ist beschädigt ({path}): {reason}". A missing file is the default.
  static Result<AppConfig> load_checked();
  // Rewrites config.json whole through a temporary file and a rename. Errors read
  // "{} (os error {})".
  Result<void> save() const;
};

// The configuration directory: $HOME/.config/orbitfolio-cloud-sync, else
// $APPDATA/orbitfolio-cloud-sync, else ".". Touches nothing.
std::filesystem::path dirs_path();

// The file's written form: ten lines, keys in declared order, no final line feed.
std::string to_file_text(const AppConfig& config);

// The strict read form of one configuration object. Absent keys take the read defaults
// (texts empty, numbers 0, both booleans true); a wrong type, a duplicate key, trailing text
// or a number out of range is an error whose message names the key.
Result<AppConfig> parse_config_text(std::string_view text);
Result<AppConfig> config_from_json(const nlohmann::json& object);

// The record as the page receives it: one compact JSON object, keys in declared order.
std::string to_compact_json(const AppConfig& config);

}  // namespace orbitfolio
