#include "api_client/wire.hpp"

#include "common/strict_json.hpp"

namespace orbitfolio {

using nlohmann::json;

Result<LoginResponse> parse_login_response(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return Error{parsed.error()};
  if (!parsed->is_object()) return Error{"expected an object"};
  LoginResponse r;
  const JsonFields f(*parsed);
  if (auto ok = first_error({
          f.required("token", r.token),
          f.required("customer_id", r.customer_id),
          f.optional("user_id", r.user_id),
          f.optional("display_name", r.display_name),
          f.optional("customer_name", r.customer_name),
      });
      !ok) {
    return Error{ok.error()};
  }
  return r;
}

namespace {
Result<ChangeEntry> parse_change_entry(const json& value) {
  if (!value.is_object()) return Error{"changes: expected an object"};
  ChangeEntry e;
  const JsonFields f(value);
  if (auto ok = first_error({
          f.required("scope", e.scope),
          f.nullable("user_id", e.user_id),
          f.required("relative_path", e.relative_path),
          f.required("is_dir", e.is_dir),
          f.nullable("etag", e.etag),
          f.nullable("size", e.size),
          f.required("revision", e.revision),
          f.nullable("deleted_at", e.deleted_at),
      });
      !ok) {
    return Error{ok.error()};
  }
  return e;
}
}  // namespace

Result<ChangesResponse> parse_changes_response(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return Error{parsed.error()};
  if (!parsed->is_object()) return Error{"expected an object"};
  ChangesResponse r;
  const JsonFields f(*parsed);
  if (!f.has("changes")) return Error{"missing field `changes`"};
  const json& list = (*parsed)["changes"];
  if (!list.is_array()) return Error{"changes: expected an array"};
  if (auto ok = f.required("current_revision", r.current_revision); !ok) return Error{ok.error()};
  r.changes.reserve(list.size());
  for (const auto& item : list) {
    auto entry = parse_change_entry(item);
    if (!entry) return Error{entry.error()};
    r.changes.push_back(std::move(*entry));
  }
  return r;
}

}  // namespace orbitfolio
