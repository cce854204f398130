/*
 * Parses JSON text while watching for repeated keys, then reads typed members out of a parsed
 * object and writes strings back as JSON literals. Failures come back as Error values: parser
 * exceptions are caught in parse_strict_json, and the field readers test a value's type before
 * they convert it. All readers go through one lookup that treats a missing key as success without
 * a value. The nullable readers build on the optional ones and add only the handling of null.
 */
#include "common/strict_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace orbitfolio {

using nlohmann::json;

Result<json> parse_strict_json(std::string_view text) {
  // One set of keys for each object still open, innermost last. The same key may therefore recur
  // at another level: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false when the innermost object already has the key. Only the first
        // repeat is remembered, for the message.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the value; false would make the parser drop it from the result.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), watch_keys);
    // Checked only after the whole text has parsed, so a syntax error is reported in preference to
    // a duplicate key.
    if (duplicate) return Error{"duplicate field `" + *duplicate + "`"};
    return value;
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
}

// Something other than an object counts as having no members, so every key is absent. The pointer
// leads into the object given to the constructor and is valid only while that object lives
// unchanged.
const json* JsonFields::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

bool JsonFields::has(std::string_view key) const {
  return find(key) != nullptr;
}

namespace {
Error type_error(std::string_view key, const char* expected, const json& got) {
  return Error{std::string(key) + ": invalid type " + got.type_name() + ", expected " + expected};
}
}  // namespace

Result<void> JsonFields::optional(std::string_view key, std::string& out) const {
  const json* v = find(key);
  if (!v) return {};
  if (!v->is_string()) return type_error(key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

Result<void> JsonFields::optional(std::string_view key, uint64_t& out) const {
  const json* v = find(key);
  if (!v) return {};
  // The parser stores integers without a minus sign as unsigned and negative ones as signed. The
  // signed branch below accepts non-negative values that were built in code rather than parsed.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  // Only negative integers get here, so the message names the value instead of the type. A number
  // such as 1.0 is stored as floating point and ends in the type error.
  if (v->is_number_integer()) {
    return Error{std::string(key) + ": invalid value " + v->dump() + ", expected u64"};
  }
  return type_error(key, "u64", *v);
}

Result<void> JsonFields::optional(std::string_view key, int64_t& out) const {
  const json* v = find(key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    // Compared as unsigned before the cast: 9223372036854775807 still fits, 9223372036854775808 is
    // refused instead of turning negative.
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error{std::string(key) + ": invalid value " + v->dump() + ", expected i64"};
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return type_error(key, "i64", *v);
}

Result<void> JsonFields::optional(std::string_view key, bool& out) const {
  const json* v = find(key);
  if (!v) return {};
  if (!v->is_boolean()) return type_error(key, "a boolean", *v);
  out = v->get<bool>();
  return {};
}

Result<void> JsonFields::nullable(std::string_view key, std::optional<std::string>& out) const {
  const json* v = find(key);
  // Unlike optional(), an absent key overwrites the output here: an earlier value is cleared.
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so that a value of the wrong type leaves the output as it was.
  std::string text;
  if (auto r = optional(key, text); !r) return r;
  out = std::move(text);
  return {};
}

Result<void> JsonFields::nullable(std::string_view key, std::optional<int64_t>& out) const {
  const json* v = find(key);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  int64_t number = 0;
  if (auto r = optional(key, number); !r) return r;
  out = number;
  return {};
}

// The reads have all run before this function is entered, so fields after the failing one may
// already have been written.
Result<void> first_error(std::initializer_list<Result<void>> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; the unsigned copy keeps them out.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orbitfolio
