/*
 * Turns JSON bodies of the service into typed records. The login answer is parsed whole and its
 * fields are then picked from the tree. The change feed instead drives FeedReader, whose methods
 * the SAX parser calls token by token: containers push and pop frames, scalars fill the one entry
 * being built, and a complete entry is moved to the callback when its object closes. A method that
 * returns false ends the parse, so outcome() must tell a stop the callback asked for from a broken
 * body. parse_changes_response() runs the same reader with a callback that collects the entries.
 */
#include "api_client/wire.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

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

// The feed as a stream of parser events: a stack of the containers that are open, each with
// the keys met so far (a key twice in one object rejects the body) and what its values mean.
class FeedReader {
 public:
  explicit FeedReader(const FeedEntryFn& on_entry) : on_entry_(on_entry) {}

  bool null() { return scalar(Scalar::kNull); }
  bool boolean(bool value) {
    bool_value_ = value;
    return scalar(Scalar::kBool);
  }
  bool number_integer(json::number_integer_t value) {
    int_value_ = value;
    return scalar(Scalar::kInteger);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    // The parser reports non-negative integers here, so the range is checked before the cast:
    // 9223372036854775808 would not fit int64_t. As kOther it is refused by the integer fields but
    // still passes under an unknown key.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Scalar::kOther);
    int_value_ = static_cast<int64_t>(value);
    return scalar(Scalar::kInteger);
  }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Scalar::kOther); }
  bool string(std::string& value) {
    // Only borrowed: the text belongs to the parser and is good for this call alone. entry_field()
    // moves it out before scalar() returns.
    string_value_ = &value;
    return scalar(Scalar::kString);
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    // The set belongs to one frame, so two entries may both carry `scope`, while a second `scope`
    // within one entry fails.
    if (!frame.keys.insert(name).second) return fail("duplicate field `" + name + "`");
    frame.key = name;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

  Result<FeedSummary> outcome(bool parsed) const {
    // Must come first: a stop by the callback also makes the parser return false, which would
    // otherwise read as an error. After a stop, current_revision is still 0 if its key follows
    // `changes` in the body.
    if (stopped_) return summary_;
    if (!parsed || error_) return Error{error_.value_or("unreadable body")};
    return summary_;
  }

 private:
  // kTop is the outermost object, kChanges the array under its `changes` key, kEntry an object in
  // that array. kSkipped is a container under an unknown key, and whatever opens inside it is
  // skipped too.
  enum class Role { kTop, kChanges, kEntry, kSkipped };
  enum class Scalar { kNull, kBool, kInteger, kString, kOther };
  // Bits of the fields an entry must carry.
  enum : unsigned { kScope = 1, kPath = 2, kIsDir = 4, kRevision = 8, kAllRequired = 15 };

  struct Frame {
    Role role;
    bool is_object;
    std::unordered_set<std::string> keys;
    std::string key;
  };

  // Keeps the first message, and returns false so that a caller can report and end the parse in
  // one statement.
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // The role of a container that opens where the innermost frame expects a value.
  bool open(bool is_object) {
    // Tested before the push: with 64 containers open, the next one is refused and gets no frame.
    if (frames_.size() >= kMaxFeedDepth) return fail("nesting deeper than " + std::to_string(kMaxFeedDepth));
    Role role = Role::kSkipped;
    if (frames_.empty()) {
      if (!is_object) return fail("expected an object");
      role = Role::kTop;
    } else {
      const Frame& parent = frames_.back();
      if (parent.role == Role::kTop && parent.key == "changes") {
        if (is_object) return fail("changes: expected an array");
        role = Role::kChanges;
      } else if (parent.role == Role::kChanges) {
        if (!is_object) return fail("changes: expected an object");
        role = Role::kEntry;
        // Starts from a blank entry, since the last one may have been moved from and its optional
        // fields must not show up in this one.
        entry_ = ChangeEntry{};
        entry_fields_ = 0;
      } else if (!value_may_be_anything(parent)) {
        return fail(parent.key + ": invalid type");
      }
    }
    frames_.push_back(Frame{role, is_object, {}, {}});
    return true;
  }

  bool close() {
    // Copied out before pop_back() destroys the frame they are read from.
    const Role role = frames_.back().role;
    const bool has_changes = frames_.back().keys.contains("changes");
    const bool has_revision = frames_.back().keys.contains("current_revision");
    frames_.pop_back();
    if (role == Role::kEntry) {
      // An entry with scope, relative_path and is_dir but no revision has 1 + 2 + 4 = 7, not 15,
      // and is refused before the callback sees it.
      if ((entry_fields_ & kAllRequired) != kAllRequired) return fail("changes: missing field");
      ++summary_.entries;
      // Counted before the call, so the entry on which the callback stops is included in the
      // summary.
      if (on_entry_ && !on_entry_(std::move(entry_))) {
        stopped_ = true;
        return false;
      }
    } else if (role == Role::kTop) {
      if (!has_changes) return fail("missing field `changes`");
      if (!has_revision) return fail("missing field `current_revision`");
    }
    return true;
  }

  // Keys this reader does not know may hold any value; known ones hold what their type says.
  static bool value_may_be_anything(const Frame& frame) {
    if (frame.role == Role::kSkipped) return true;
    // `changes` needs no test here: open() deals with that key before it asks.
    if (frame.role == Role::kTop) return frame.key != "current_revision";
    if (frame.role == Role::kEntry) {
      static const std::unordered_set<std::string> kKnown = {"scope", "user_id", "relative_path", "is_dir",
                                                             "etag",  "size",    "revision",      "deleted_at"};
      return !kKnown.contains(frame.key);
    }
    return false;
  }

  bool scalar(Scalar kind) {
    if (frames_.empty()) return fail("expected an object");
    const Frame& frame = frames_.back();
    switch (frame.role) {
      case Role::kSkipped:
        return true;
      case Role::kChanges:
        return fail("changes: expected an object");
      case Role::kTop:
        if (frame.key == "changes") return fail("changes: expected an array");
        if (frame.key != "current_revision") return true;
        if (kind != Scalar::kInteger) return fail("current_revision: expected i64");
        summary_.current_revision = int_value_;
        return true;
      case Role::kEntry:
        return entry_field(frame.key, kind);
    }
    return false;
  }

  bool entry_field(const std::string& key, Scalar kind) {
    // Sets the field's bit only once the type fits. Nullable fields pass 0 and so never count as
    // required; a null `size` passes, a null `revision` does not.
    const auto want = [&](Scalar expected, bool nullable, unsigned bit) {
      if (kind == expected || (nullable && kind == Scalar::kNull)) {
        entry_fields_ |= bit;
        return true;
      }
      return fail(key + ": invalid type");
    };
    if (key == "scope") {
      if (!want(Scalar::kString, false, kScope)) return false;
      entry_.scope = std::move(*string_value_);
    } else if (key == "relative_path") {
      if (!want(Scalar::kString, false, kPath)) return false;
      entry_.relative_path = std::move(*string_value_);
    } else if (key == "is_dir") {
      if (!want(Scalar::kBool, false, kIsDir)) return false;
      entry_.is_dir = bool_value_;
    } else if (key == "revision") {
      if (!want(Scalar::kInteger, false, kRevision)) return false;
      entry_.revision = int_value_;
    } else if (key == "user_id" || key == "size") {
      if (!want(Scalar::kInteger, true, 0)) return false;
      auto& field = key == "size" ? entry_.size : entry_.user_id;
      field = kind == Scalar::kNull ? std::nullopt : std::optional<int64_t>(int_value_);
    } else if (key == "etag" || key == "deleted_at") {
      if (!want(Scalar::kString, true, 0)) return false;
      auto& field = key == "etag" ? entry_.etag : entry_.deleted_at;
      // A null `deleted_at` ends up like an absent one, so the entry does not count as deleted.
      field = kind == Scalar::kNull ? std::nullopt : std::optional<std::string>(std::move(*string_value_));
    }
    return true;
  }

  // A reference, not a copy: the caller's function must outlive the reader, as it does in
  // read_feed(), where the reader is a local.
  const FeedEntryFn& on_entry_;
  std::vector<Frame> frames_;
  ChangeEntry entry_;
  unsigned entry_fields_ = 0;
  FeedSummary summary_;
  std::optional<std::string> error_;
  bool stopped_ = false;
  bool bool_value_ = false;
  int64_t int_value_ = 0;
  std::string* string_value_ = nullptr;
};

template <typename Input>
Result<FeedSummary> read_feed(Input&& input, const FeedEntryFn& on_entry) {
  FeedReader reader(on_entry);
  bool parsed = false;
  try {
    // Syntax errors arrive through parse_error() and not as exceptions. The parser also expects
    // the input to end after the top object, so trailing text fails the body even though its
    // entries have already been handed out.
    parsed = json::sax_parse(std::forward<Input>(input), &reader);
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
  return reader.outcome(parsed);
}

}  // namespace

Result<FeedSummary> read_changes(std::istream& body, const FeedEntryFn& on_entry) {
  return read_feed(body, on_entry);
}

Result<FeedSummary> read_changes(std::string_view body, const FeedEntryFn& on_entry) {
  return read_feed(body, on_entry);
}

Result<ChangesResponse> parse_changes_response(std::string_view body) {
  ChangesResponse r;
  // Always asks for more, so the feed is read to its end; if it fails late, the entries collected
  // so far are dropped with `r`.
  auto summary = read_changes(body, [&r](ChangeEntry&& entry) {
    r.changes.push_back(std::move(entry));
    return true;
  });
  if (!summary) return Error{summary.error()};
  r.current_revision = summary->current_revision;
  return r;
}

}  // namespace orbitfolio
