// The login answer comes from the network before anything else is trusted. Whatever arrives,
// the reader must fail cleanly or yield a record whose fields survive a round trip.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_client/wire.hpp"
#include "common/strict_json.hpp"
#include "fuzz_check.hpp"

using namespace orbitfolio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_login_response(body);
  if (!parsed) return 0;
  // Rebuilt from the fields, the answer reads back as the same record.
  const std::string rebuilt = "{\"token\":" + json_quote(parsed->token) +
                              ",\"customer_id\":" + std::to_string(parsed->customer_id) +
                              ",\"user_id\":" + std::to_string(parsed->user_id) +
                              ",\"display_name\":" + json_quote(parsed->display_name) +
                              ",\"customer_name\":" + json_quote(parsed->customer_name) + "}";
  auto again = parse_login_response(rebuilt);
  fuzz::check(again.has_value(), "a rebuilt login answer reads back", rebuilt);
  fuzz::check(again->token == parsed->token && again->customer_id == parsed->customer_id &&
                  again->user_id == parsed->user_id && again->display_name == parsed->display_name &&
                  again->customer_name == parsed->customer_name,
              "a rebuilt login answer reads back equal", rebuilt);
  return 0;
}
