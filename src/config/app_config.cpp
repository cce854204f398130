/*
 * Turns the configuration record into text and back and keeps it on disk as config.json. Both
 * written forms, for the file and for the page, take their pairs from fields_in_order; reading
 * goes from strict JSON text through config_from_json. load tightens the directory's modes before
 * it reads and falls back to the defaults on failure, whereas load_checked reports it. No state is
 * held here: the directory is looked up in the environment anew each time.
 */
#include "config/app_config.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/fs_util.hpp"
#include "common/strict_json.hpp"

namespace orbitfolio {

namespace {
constexpr const char* kAppDirName = "orbitfolio-cloud-sync";
constexpr const char* kConfigFileName = "config.json";

// One "key": value pair per field, in declared order; shared by the file and the page form.
std::vector<std::pair<const char*, std::string>> fields_in_order(const AppConfig& c) {
  // Values are already JSON here, texts through json_quote and numbers and booleans bare, so the
  // callers only join them. A new field needs a pair here and a line in config_from_json, or it is
  // lost at the next save and load.
  return {
      {"customer_id", std::to_string(c.customer_id)},
      {"username", json_quote(c.username)},
      {"local_folder", json_quote(c.local_folder)},
      {"sync_company", c.sync_company ? "true" : "false"},
      {"sync_user", c.sync_user ? "true" : "false"},
      {"last_seen_revision", std::to_string(c.last_seen_revision)},
      {"display_name", json_quote(c.display_name)},
      {"customer_name", json_quote(c.customer_name)},
  };
}
}  // namespace

std::filesystem::path dirs_path() {
  if (auto home = env_var("HOME")) {
    return join_path(join_path(*home, ".config"), kAppDirName);
  }
  if (auto appdata = env_var("APPDATA")) {
    return join_path(*appdata, kAppDirName);
  }
  // tighten_config_directory compares with this exact value to leave the working directory's own
  // modes alone.
  return ".";
}

std::filesystem::path AppConfig::config_path() {
  const auto dir = dirs_path();
  (void)create_private_dir(dir);
  return dir / kConfigFileName;
}

namespace {

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: a regular file's 0100644 prints as 0644, a sticky 01777 as
  // 1777.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Answers the mode the path had when it was tightened.
std::optional<mode_t> make_private_and_say(const std::filesystem::path& path, bool say) {
  auto before = make_private(path);
  if (!before) {
    write_diagnostic("Zugriffsrechte nicht verschärfbar (" + path.string() + "): " + before.error());
    return std::nullopt;
  }
  // Without a former mode there was no change to report. For 0755 the message reads 0755 → 0700,
  // since 07700 clears the group and other bits.
  if (*before && say) {
    write_diagnostic("Zugriffsrechte verschärft (" + octal_mode(**before) + " → " +
                     octal_mode(**before & 07700) + "): " + path.string());
  }
  return *before;
}

}  // namespace

void tighten_config_directory() {
  const auto dir = dirs_path();
  // "." is the working directory, which is not ours to close: there only our own file.
  if (dir == ".") {
    (void)make_private_and_say(dir / kConfigFileName, true);
    return;
  }
  // Files in a directory that others cannot enter were never exposed: tightening them is
  // housekeeping, not news for the user.
  const auto dir_before = make_private_and_say(dir, true);
  // Execute permission is what lets others enter: 0755 & 011 is non-zero, 0744 & 011 is 0. An
  // empty dir_before counts as not reachable.
  const bool was_reachable = dir_before && (*dir_before & 011) != 0;
  std::error_code ec;
  // The error_code forms do not throw; a directory that cannot be opened or read further just ends
  // the loop.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    (void)make_private_and_say(it->path(), was_reachable);
  }
}

std::string to_file_text(const AppConfig& config) {
  std::string out = "{\n";
  const auto fields = fields_in_order(config);
  for (size_t i = 0; i < fields.size(); ++i) {
    out += "  \"";
    out += fields[i].first;
    out += "\": ";
    out += fields[i].second;
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::string to_compact_json(const AppConfig& config) {
  std::string out = "{";
  for (const auto& [key, value] : fields_in_order(config)) {
    // Only the opening brace is there before the first pair, so length 1 means no comma yet.
    if (out.size() > 1) out += ",";
    out += "\"";
    out += key;
    out += "\":";
    out += value;
  }
  out += "}";
  return out;
}

Result<AppConfig> config_from_json(const nlohmann::json& object) {
  if (!object.is_object()) return Error{"invalid type: expected a configuration object"};
  // Keys absent from an existing file mean "on" for the two area switches.
  AppConfig c;
  // Set before the fields are read, so a key that is present still overrides them.
  c.sync_company = true;
  c.sync_user = true;
  const JsonFields f(object);
  if (auto r = first_error({
          f.optional("customer_id", c.customer_id),
          f.optional("username", c.username),
          f.optional("local_folder", c.local_folder),
          f.optional("sync_company", c.sync_company),
          f.optional("sync_user", c.sync_user),
          f.optional("last_seen_revision", c.last_seen_revision),
          f.optional("display_name", c.display_name),
          f.optional("customer_name", c.customer_name),
      });
      !r) {
    return Error{r.error()};
  }
  return c;
}

Result<AppConfig> parse_config_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return Error{parsed.error()};
  return config_from_json(*parsed);
}

AppConfig AppConfig::load() {
  tighten_config_directory();
  auto checked = load_checked();
  return checked ? *checked : AppConfig{};
}

Result<AppConfig> AppConfig::load_checked() {
  const auto path = config_path();
  const auto broken = [&path](const std::string& reason) {
    return Error{"config.json ist beschädigt (" + path.string() + "): " + reason};
  };
  std::error_code ec;
  // Only a clear answer that the file is absent gives the defaults. If the check itself fails, the
  // open below decides, so an unreachable file is not mistaken for a first start.
  if (!std::filesystem::exists(path, ec) && !ec) return AppConfig{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return broken("nicht lesbar");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return broken("nicht lesbar");
  auto parsed = parse_config_text(buffer.str());
  if (!parsed) return broken(parsed.error());
  return *parsed;
}

Result<void> AppConfig::save() const {
  const std::string text = to_file_text(*this);
  return write_file_atomically(config_path(), text, 0600);
}

}  // namespace orbitfolio
