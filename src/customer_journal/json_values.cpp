/*
 * Gives the customer-turn records one canonical text form, a digest of that text, a character
 * count and a strict value comparison. compact_json turns any write failure into none, and
 * json_sha256_hex turns that into "connector_journal_invalid", so the scope, entry and request
 * digests all depend on the same sorted, compact form.
 */
#include "customer_journal/json_values.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "platform/digest.hpp"

namespace norva::customer {

// A value the writer throws on gives none instead of an exception.
std::optional<std::string> compact_json(const Json& value) {
  try {
    return json::write_compact_sorted(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::string> json_sha256_hex(const Json& value) {
  auto text = compact_json(value);
  if (!text) return fail(kJournalInvalid);
  return digest::sha256_hex(*text);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is 0xC3 0xA9 and counts
// as 1; "aé" counts as 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

namespace {

bool is_int(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Signed and unsigned storage of one value compare equal: unsigned 5 against signed 5 goes through
// the non-negative path and compares as uint64. Signed -1 against unsigned 18446744073709551615
// differs in sign, so the values are unequal.
bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // 1 and 1.0 differ here because one is an integer and the other is not.
    if (is_int(a) != is_int(b)) return false;
    if (is_int(a)) return integers_equal(a, b);
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Sorted member lists: ordered objects look keys up linearly.
      auto members = [](const Json& o) {
        std::vector<std::pair<const std::string*, const Json*>> m;
        m.reserve(o.size());
        for (auto it = o.begin(); it != o.end(); ++it) m.emplace_back(&it.key(), &it.value());
        std::sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
        return m;
      };
      // Sizes already match, so comparing the sorted lists pairwise decides the comparison: any
      // name or value differing at one position makes the objects unequal.
      const auto ma = members(a), mb = members(b);
      for (std::size_t i = 0; i < ma.size(); ++i) {
        if (*ma[i].first != *mb[i].first || !json_equal(*ma[i].second, *mb[i].second)) return false;
      }
      return true;
    }
    // Any other JSON type is never equal, even to itself.
    default:
      return false;
  }
}

}  // namespace norva::customer
