/*
 * Turns HTTP status codes, header values and body bytes into the text the client shows, compares
 * or sends. Status codes go through a fixed table of phrases. An error body is decoded in two
 * steps: its first bytes, or failing that the charset named by its Content-Type, choose a decoder,
 * and that decoder builds UTF-8 one code point at a time. The functions share no state, need no
 * order of calls and report no errors: malformed input yields replacement characters, an empty
 * string or a fallback phrase.
 */
#include "api_client/http_text.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace orbitfolio {

namespace {
// Null for a code outside the table; status_text() must test for it, since a null pointer cannot
// be appended to a std::string.
const char* reason_phrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

std::string utf16_lossy(std::string_view in, bool little_endian) {
  std::string out;
  // Reads the bytes at i and i + 1, so every caller first checks that i + 1 is within the input.
  const auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  size_t i = 0;
  while (i + 1 < in.size()) {
    const uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        const uint32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each surrogate carries 10 bits of the code point above 0x10000. D83D DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A high surrogate without its partner costs one replacement character. The unit after it
      // has not been consumed, so the next round decodes it in its own right and a valid character
      // there survives.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < in.size()) append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

std::string latin1(std::string_view in) {
  std::string out;
  // Latin-1 byte values equal their code points, so 0xE4 becomes U+00E4. Without the cast a byte
  // from 0x80 up could be a negative char and turn into a huge code point.
  for (const char c : in) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Lower-cases the whole header first, so the result can be compared with lower-case names. The
// value ends at the first ";", space or tab and then loses its quotes: text/html;
// Charset="UTF-16LE"; x=1 gives utf-16le. Empty when no charset is named.
std::string charset_of(std::string_view content_type) {
  const std::string ct = ascii_lower(content_type);
  const auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string value = ct.substr(pos + 8);
  const auto end = value.find_first_of("; \t");
  if (end != std::string::npos) value.resize(end);
  value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
  return value;
}
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string status_text(long code) {
  const char* reason = reason_phrase(code);
  return std::to_string(code) + " " + (reason ? reason : "<unknown status code>");
}

// Works on bytes, not characters: "ü" in UTF-8 (C3 BC) becomes %C3%BC. A "%" is encoded too, as
// %25, so pass the raw path: one already encoded would be encoded twice.
std::string encode_path_param(std::string_view logical_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(logical_path.size());
  for (const char c : logical_path) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // The byte-order marks are tested before the charset, so a mark wins over a header that
  // contradicts it.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), false);
  const std::string charset = charset_of(content_type);
  if (charset == "utf-16le") return utf16_lossy(body, true);
  // Plain "utf-16" gets here only without a byte-order mark, and is then read as big-endian.
  if (charset == "utf-16be" || charset == "utf-16") return utf16_lossy(body, false);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "iso_8859-1") {
    return latin1(body);
  }
  return utf8_lossy(body);
}

std::string etag_from_header(std::optional<std::string_view> header_value) {
  if (!header_value) return {};
  for (const char c : *header_value) {
    const auto b = static_cast<unsigned char>(c);
    // One byte outside the accepted range rejects the whole value, rather than being dropped and
    // leaving a different tag. An absent header, a rejected value and a pair of quotes with
    // nothing between them all give the same empty result.
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return {};
  }
  std::string_view v = *header_value;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace orbitfolio
