#include "platform/json.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace norva::json {
namespace {

// Builds a Json value while checking what nlohmann's own DOM parser does not:
// duplicate keys and the nesting bound.
class StrictSax {
 public:
  explicit StrictSax(const ReadOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail(ReadError::syntax); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    const bool checked = options_.duplicates == DuplicateKeys::refuse || stack_.size() == 1;
    if (checked && f.index.contains(k)) {
      failure_.key = k;
      return fail(ReadError::duplicate_key);
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!failed_) {
      failed_ = true;
      failure_.error = ReadError::syntax;
      failure_.offset = position;
    }
    return false;
  }

  bool failed() const { return failed_; }
  const ReadFailure& failure() const { return failure_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string pending_key;
    // Position of each member: ordered_json finds keys by scanning, which makes a wide
    // object (a hostile reply of a few MiB) quadratic to build.
    std::unordered_map<std::string, std::size_t> index;
  };

  bool fail(ReadError e) {
    failed_ = true;
    failure_.error = e;
    return false;
  }
  bool open(Json container) {
    if (stack_.size() >= options_.max_depth) return fail(ReadError::too_deep);
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(f.value));
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      auto& members = static_cast<Json::object_t::Container&>(*f.value.get_ptr<Json::object_t*>());
      if (auto it = f.index.find(f.pending_key); it != f.index.end()) {
        members[it->second].second = std::move(v);  // replaces only where repeats are allowed
      } else {
        f.index.emplace(f.pending_key, members.size());
        members.emplace_back(std::move(f.pending_key), std::move(v));
      }
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }

  ReadOptions options_;
  std::vector<Frame> stack_;
  Json root_;
  bool failed_ = false;
  ReadFailure failure_;
};

bool sax_parse(std::string_view text, StrictSax& sax, bool strict) {
  try {
    return Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::expected<Json, ReadFailure> read_strict_detailed(std::string_view text, const ReadOptions& options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ReadFailure{ReadError::byte_order_mark, 0, {}});
  }
  StrictSax sax(options);
  if (sax_parse(text, sax, true)) return sax.take();
  ReadFailure failure = sax.failure();
  if (failure.error != ReadError::syntax) return std::unexpected(std::move(failure));
  // nlohmann does not say where a value ended: a non-strict parse that succeeds means a
  // complete value was followed by something other than white space.
  StrictSax probe(options);
  if (sax_parse(text, probe, false)) failure.error = ReadError::trailing_text;
  return std::unexpected(std::move(failure));
}

std::expected<Json, ReadError> read_strict(std::string_view text, std::size_t max_depth) {
  auto r = read_strict_detailed(text, ReadOptions{max_depth, DuplicateKeys::refuse});
  if (!r) return std::unexpected(r.error().error);
  return std::move(*r);
}

std::string_view describe(ReadError error) noexcept {
  switch (error) {
    case ReadError::syntax:
      return "syntax error";
    case ReadError::byte_order_mark:
      return "byte-order mark";
    case ReadError::duplicate_key:
      return "duplicate key";
    case ReadError::too_deep:
      return "recursion limit exceeded";
    case ReadError::trailing_text:
      return "trailing characters";
  }
  return "syntax error";
}

std::string write_compact(const Json& value) { return value.dump(); }

Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    // std::string compares as unsigned bytes, which is key byte order.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // The keys are already unique: append without ordered_json's scan for an equal key.
    auto& sorted = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
    sorted.reserve(members.size());
    for (auto& [k, v] : members) sorted.emplace_back(k, sorted_keys(*v));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

std::string write_compact_sorted(const Json& value) { return sorted_keys(value).dump(); }

std::string write_pretty_receipt(const Json& value) { return value.dump(2); }

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool is_integer_literal(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace norva::json
