// The small texts made from what the service answers: entity tags (sent back in If-Match and
// If-None-Match headers), status lines, login error bodies shown to the user, and the path
// parameter of every file URL. Each has a rule that, broken, would forge a header, show
// invalid text or send a different path than meant.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "api_client/http_text.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

using namespace orbitfolio;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoder writes
}

void check_path_param(const std::string& logical) {
  const std::string encoded = encode_path_param(logical);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      fuzz::check(i + 2 < encoded.size(), "a percent sign has two digits", encoded);
      const int hi = hex_value(encoded[i + 1]);
      const int lo = hex_value(encoded[i + 2]);
      fuzz::check(hi >= 0 && lo >= 0, "escapes use upper-case hex", encoded);
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // What stays as it is cannot end the parameter, start another or the fragment.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    fuzz::check(plain, "only unreserved bytes and '/' stay unescaped", encoded);
    decoded.push_back(static_cast<char>(c));
  }
  fuzz::check(decoded == logical, "the parameter decodes to the path", encoded);
}

void check_etag(const std::optional<std::string>& header) {
  const std::string tag = etag_from_header(header);
  for (const char c : tag) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::check(b == '\t' || (b >= 0x20 && b <= 0x7E), "a tag holds only tab and visible ASCII", tag);
  }
  fuzz::check(tag.empty() || (tag.front() != '"' && tag.back() != '"'), "quotes are stripped", tag);
  if (header && !tag.empty()) {
    fuzz::check(header->find(tag) != std::string::npos, "a tag is taken from the header", tag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto code = in.ConsumeIntegral<long>();
  const std::string status = status_text(code);
  fuzz::check(status.starts_with(std::to_string(code) + " "), "a status line starts with its code", status);
  fuzz::check(status.size() > std::to_string(code).size() + 1, "a status line has a reason", status);

  const std::string content_type = in.ConsumeRandomLengthString(64);
  const bool has_header = in.ConsumeBool();
  const std::string text = in.ConsumeRandomLengthString(4096);
  const std::string body = in.ConsumeRemainingBytesAsString();

  const std::string shown = decode_body_text(body, content_type);
  fuzz::check(is_valid_utf8(shown), "a decoded body is UTF-8", shown);
  fuzz::check(is_valid_utf8(utf8_lossy(text)), "lossy UTF-8 is UTF-8");

  check_path_param(text);
  check_path_param(body);
  check_etag(has_header ? std::optional<std::string>(text) : std::nullopt);
  return 0;
}
