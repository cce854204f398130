// The change feed decides which files are written and deleted. Whatever the service (or
// something pretending to be it) sends, reading must not crash, and no entry may map to a
// local path outside the sync folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_client/wire.hpp"
#include "fuzz_check.hpp"
#include "sync_engine/paths.hpp"

using namespace orbitfolio;

namespace {
constexpr std::string_view kFolder = "/srv/sync";

void check_inside(const std::string& logical) {
  const auto local = local_path(kFolder, logical);
  if (!local) return;
  const std::string text = local->native();
  fuzz::check(text.starts_with(std::string(kFolder) + "/"), "a local path starts in the folder", text);
  fuzz::check(text.find('\0') == std::string::npos, "a local path has no NUL", text);
  for (const auto& part : *local) {
    fuzz::check(part != "..", "a local path has no '..' component", text);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_changes_response(body);
  if (!parsed) return 0;
  for (const auto& entry : parsed->changes) {
    const std::string logical = logical_path(entry);
    fuzz::check(logical.starts_with("company") || logical.starts_with("user/"),
                "every entry lands in one of the two areas", logical);
    check_inside(logical);
  }
  return 0;
}
