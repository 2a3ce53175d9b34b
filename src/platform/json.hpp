#pragma once
// JSON on nlohmann/json. One value type everywhere: objects keep the order in which
// members were read or inserted, so records written in declaration order come out in
// that order; writers that need key byte order sort a copy first.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace norva::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the strict reader accepts; one more level
// is refused. Matches the recursion bound that peers of this program apply.
inline constexpr std::size_t kMaxDepth = 127;

enum class ReadError {
  syntax,  // not JSON, invalid UTF-8, lone surrogate escape
  byte_order_mark,
  duplicate_key,
  too_deep,
  trailing_text,
};

// Strict reading of one JSON document: no byte-order mark, no duplicate keys in any
// object, no text after the value but JSON white space, at most max_depth levels.
// Integers written as integers stay integers; anything with a fraction or exponent is
// a float, so 30, 30.0 and 3e1 can be told apart.
std::expected<Json, ReadError> read_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

enum class DuplicateKeys {
  refuse,               // in every object
  refuse_at_top_level,  // only in the outermost object; deeper ones keep the last value
  keep_last,            // never refused: a repeated key keeps the last value given
};

struct ReadOptions {
  std::size_t max_depth = kMaxDepth;
  DuplicateKeys duplicates = DuplicateKeys::refuse;
};

struct ReadFailure {
  ReadError error = ReadError::syntax;
  std::size_t offset = 0;  // bytes read when a syntax error or the trailing text was found
  std::string key;         // the repeated key of a duplicate_key failure
};

// read_strict with the details a reader needs to word its own error messages.
std::expected<Json, ReadFailure> read_strict_detailed(std::string_view text, const ReadOptions& options);

std::string_view describe(ReadError error) noexcept;

// Compact text, members in stored order.
std::string write_compact(const Json& value);
// Deep copy whose objects list their members in the byte order of their keys.
Json sorted_keys(const Json& value);
// Compact text with every object's members in key byte order.
std::string write_compact_sorted(const Json& value);
// Receipt form: two blanks of indentation per level, one blank after each colon,
// no line feed after the closing bracket. Members in stored order.
std::string write_pretty_receipt(const Json& value);

// A JSON number written as a non-negative integer that fits 64 bits (never a float).
std::optional<std::uint64_t> as_u64(const Json& value);
// A JSON number written as an integer, negative allowed (never a float).
std::optional<std::int64_t> as_i64(const Json& value);
// True for numbers read from an integer literal (no fraction, no exponent).
bool is_integer_literal(const Json& value);

// A short description of a value's JSON type in the words of the framework's
// argument errors, e.g. `string "true"`, `boolean `true``, `null`.
std::string describe_unexpected(const Json& value);

}  // namespace norva::json
