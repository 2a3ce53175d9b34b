#pragma once
// JSON helpers of the customer-turn records: compact text with keys in byte order, its
// digest, character counts, and value equality that keeps integers apart from floats
// (nlohmann's operator== treats 1 and 1.0 as equal and compares ordered objects in
// member order, neither of which the turn records want).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

using json::Json;

inline constexpr std::string_view kJournalInvalid = "connector_journal_invalid";

// Compact text, members in key byte order; none when the value cannot be written.
std::optional<std::string> compact_json(const Json& value);
// Lower-case hex SHA-256 of compact_json; "connector_journal_invalid" when unwritable.
Result<std::string> json_sha256_hex(const Json& value);
// Unicode scalar values of a valid UTF-8 text.
std::size_t char_count(std::string_view text);
// Same type, equal scalars (integers compare with integers, floats with floats), arrays
// element by element, objects by member name whatever the order.
bool json_equal(const Json& a, const Json& b);

}  // namespace norva::customer
