#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/text.hpp"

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
    const bool checked = options_.duplicates == DuplicateKeys::refuse ||
                         (options_.duplicates == DuplicateKeys::refuse_at_top_level && stack_.size() == 1);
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
  // nlohmann takes a raw NUL for the end of the input, which would accept whatever
  // follows one. A NUL is never JSON text: the input is read up to it, and the NUL is
  // then the error (or the trailing text) that a reader going on would have met.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = read_strict_detailed(text.substr(0, nul), options);
    if (before) return std::unexpected(ReadFailure{ReadError::trailing_text, nul + 1, {}});
    if (before.error().error == ReadError::syntax && before.error().offset >= nul) {
      return std::unexpected(ReadFailure{ReadError::syntax, nul + 1, {}});
    }
    return before;
  }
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

namespace {

// The writer is ours rather than nlohmann's dump(): its double formatting is not always
// the shortest form that reads back to the same value, and the written forms of records
// and provider bodies must be. Everything else matches dump(): the same escapes, the
// same layout, and a double written without an exponent keeps its fractional part.

void write_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) throw std::invalid_argument("JSON string is not UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The exponent as the shortest text that reads back: no plus sign, no leading zeros.
void append_exponent(std::string& out, int e) {
  if (e < 0) out.push_back('-');
  out.append(std::to_string(e < 0 ? -e : e));
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "D.DDDDe+XX" (to_chars pads the
  // exponent; only the digits and its value are taken from it).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.DIGITS x 10^n
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  // Where the exponent form starts is the same as in JavaScript's number text: below
  // 1e-6 and from 1e21 on. In between the digits are written out in full.
  constexpr int kMinExp = -6, kMaxExp = 21;
  if (k <= n && n <= kMaxExp) {
    out.append(digits).append(static_cast<std::size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<std::size_t>(n)).push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    append_exponent(out, n - 1);
  }
}

void write_value(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      return;
    case Json::value_t::number_float:
      write_double(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(level + 1);
        write_string(out, it.key());
        out.append(indent >= 0 ? ": " : ":");
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out.push_back('}');
      return;
    }
    default:
      throw std::invalid_argument("JSON value cannot be written");
  }
}

}  // namespace

std::string write_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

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

std::string write_compact_sorted(const Json& value) { return write_compact(sorted_keys(value)); }

std::string write_pretty_receipt(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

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
