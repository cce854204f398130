// config.json is read at every start-up and may have been edited by hand, half written or
// replaced by anything. The reader must never crash, and what the program writes back must
// read back as the same configuration (else a save/load cycle would silently change settings).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/strict_json.hpp"
#include "config/app_config.hpp"
#include "fuzz_check.hpp"

using namespace orbitfolio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_config_text(text);
  if (!parsed) {
    fuzz::check(!parsed.error().empty(), "a refused configuration says why");
    return 0;
  }
  const std::string file_text = to_file_text(*parsed);
  auto again = parse_config_text(file_text);
  fuzz::check(again.has_value(), "the written file reads back", file_text);
  fuzz::check(*again == *parsed, "the written file reads back equal", file_text);
  fuzz::check(to_file_text(*again) == file_text, "writing is stable", file_text);

  // The page receives the compact form and sends it back unchanged through save_config.
  const std::string compact = to_compact_json(*parsed);
  auto from_page = parse_strict_json(compact);
  fuzz::check(from_page.has_value(), "the page form is JSON", compact);
  auto decoded = config_from_json(*from_page);
  fuzz::check(decoded.has_value() && *decoded == *parsed, "the page form reads back equal", compact);
  return 0;
}
