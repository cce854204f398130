#pragma once

// Strict reading of JSON that comes from outside (config.json, service answers, the page's
// command arguments): duplicate keys, implicit number conversions and invalid UTF-8 are all
// refused rather than guessed at. Absent keys are left to the caller's defaults.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio {

// Exactly one JSON value, optionally surrounded by whitespace. A key that occurs twice in any
// object rejects the whole text. Never throws.
Result<nlohmann::json> parse_strict_json(std::string_view text);

// Typed access to the members of one JSON object. Keys are compared exactly. Each reader
// leaves its output untouched when the key is absent and fails with "<key>: expected …" when
// the value has another type or does not fit the target's range.
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& object) : object_(object) {}

  Result<void> optional(std::string_view key, std::string& out) const;
  Result<void> optional(std::string_view key, uint64_t& out) const;
  Result<void> optional(std::string_view key, int64_t& out) const;
  Result<void> optional(std::string_view key, bool& out) const;

  // Like optional(), but an absent key is an error "missing field `<key>`".
  template <typename T>
  Result<void> required(std::string_view key, T& out) const {
    if (!has(key)) return Error{"missing field `" + std::string(key) + "`"};
    return optional(key, out);
  }

  // Absent and null both give std::nullopt.
  Result<void> nullable(std::string_view key, std::optional<std::string>& out) const;
  Result<void> nullable(std::string_view key, std::optional<int64_t>& out) const;

  bool has(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& object_;
};

// The first failure of a series of field reads, or success.
Result<void> first_error(std::initializer_list<Result<void>> results);

// A JSON string literal: quote and backslash escaped, \b \f \n \r \t, other control characters
// as \u00xx (lower-case hex); every other byte, non-ASCII included, written as it is.
std::string json_quote(std::string_view text);

}  // namespace orbitfolio
