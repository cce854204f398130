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

  // Path of config.json; creates the configuration directory (0700; missing parents 0777 less
  // the umask) and ignores a failure to do so. Never fails.
  static std::filesystem::path config_path();
  // The configuration at start-up. A missing, unreadable or malformed file gives the default
  // configuration silently and is left as it is on disk. Never fails. Tightens the modes of
  // the configuration directory first (tighten_config_directory).
  static AppConfig load();
  // The same, but a file that exists and cannot be read or is malformed is an error naming
  // the file: "config.json ist beschädigt ({path}): {reason}". A missing file is the default.
  static Result<AppConfig> load_checked();
  // Rewrites config.json whole (mode 0600) through a temporary file and a rename. Errors read
  // "{} (os error {})".
  Result<void> save() const;
};

// The configuration directory: $HOME/.config/orbitfolio-cloud-sync, else
// $APPDATA/orbitfolio-cloud-sync, else ".". Touches nothing.
std::filesystem::path dirs_path();

// The account, the folder and every synced file name live in this directory, and any process
// that can open sync.lock can hold it: other local users must reach none of it. Takes the
// group and other bits off the directory and every file directly in it (links are left
// alone). Writes "Zugriffsrechte verschärft ({old} → {new}): {path}" to stderr for the
// directory and, when others could enter it, for each file changed; a change that fails gives
// "Zugriffsrechte nicht verschärfbar ({path}): {error}". When the directory is "." (no HOME,
// no APPDATA) only config.json is touched. Never fails.
void tighten_config_directory();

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
