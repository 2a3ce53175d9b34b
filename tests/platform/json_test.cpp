/*
 * Tests the strict JSON reader and the JSON writers. read_strict must refuse duplicate keys, a
 * byte-order mark, trailing text, invalid UTF-8, lone surrogate escapes and nesting 128 levels
 * deep, and it must tell integer literals from floats. read_strict_detailed reports the error
 * together with the key and an offset, and it can refuse duplicates at the top level only. The
 * writers are checked for member order, byte-order key sorting, the pretty receipt form, shortest
 * round-trip doubles against a generated table, and string escaping.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>

#include "test_support.hpp"

namespace norva::json {
namespace {

using namespace std::string_literals;

// One input, with the ReadError it must give, or nullopt when it must parse.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<ReadError> error;
};

// Gives depth opening brackets and then as many closing ones; nested(2) is "[[]]", two levels
// deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrictRead, Table) {
  // Depth 127 parses and 128 is too_deep. A NUL after a complete value is trailing_text, while a
  // NUL before or inside the value is a syntax error. A duplicate key before a trailing NUL is
  // reported as the duplicate. The s suffix keeps each embedded NUL; without it the text would
  // stop at the NUL.
  const ReadCase cases[] = {
      {"object", R"({"a":1,"b":[true,null]})", std::nullopt},
      {"white space around", " \t\r\n{}\n ", std::nullopt},
      {"duplicate key", R"({"a":1,"a":2})", ReadError::duplicate_key},
      {"duplicate key nested", R"({"x":{"a":1,"b":2,"a":3}})", ReadError::duplicate_key},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadError::byte_order_mark},
      {"trailing text", "{} x", ReadError::trailing_text},
      {"second value", "1 2", ReadError::trailing_text},
      {"empty", "", ReadError::syntax},
      {"truncated", R"({"a":)", ReadError::syntax},
      {"single quotes", "{'a':1}", ReadError::syntax},
      {"comment", "{/* c */}", ReadError::syntax},
      {"invalid UTF-8 in string", "\"\xC3\x28\"", ReadError::syntax},
      {"lone surrogate escape", R"("\ud800")", ReadError::syntax},
      {"depth 127", nested(127), std::nullopt},
      {"depth 128", nested(128), ReadError::too_deep},
      // A raw NUL is never JSON text, wherever it stands.
      {"NUL after the value", "{}\0"s, ReadError::trailing_text},
      {"NUL then more text", "{\"a\":1}\0{\"b\":2}"s, ReadError::trailing_text},
      {"NUL after white space", "[1] \0 "s, ReadError::trailing_text},
      {"NUL before the value", "\0{}"s, ReadError::syntax},
      {"NUL inside a string literal", "{\"a\":\"x\0y\"}"s, ReadError::syntax},
      {"NUL between members", "{\"a\":1,\0\"b\":2}"s, ReadError::syntax},
      {"NUL after a repeated key", "{\"a\":1,\"a\":2}\0"s, ReadError::duplicate_key},
      {"escaped NUL is text", R"(["a\u0000b"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_strict(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

// A literal with a fraction or an exponent is not an integer even when its value is whole (30.0,
// 3e1, 512.0, 5e2). as_u64 gives a value only for integer literals from 0 to 2^64-1, so -1 gives
// nullopt. 2^64 is out of range and is not counted as an integer literal at all.
TEST(JsonStrictRead, IntegersAndFloatsAreTold) {
  struct Case {
    const char* text;
    bool integer;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"30", true, 30},
      {"30.0", false, std::nullopt},
      {"3e1", false, std::nullopt},
      {"-1", true, std::nullopt},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, std::nullopt},
      {"512.0", false, std::nullopt},
      {"5e2", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_strict(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(is_integer_literal(*r), c.integer) << c.text;
    EXPECT_EQ(as_u64(*r), c.u64) << c.text;
  }
}

// write_compact keeps members in the order they were read. write_compact_sorted sorts by bytes at
// every level, so "B" (0x42) comes before "a" (0x61), and "é", whose first byte is above 0x7f,
// comes after "z".
TEST(JsonWriters, CompactKeepsOrderSortedUsesByteOrder) {
  auto v = read_strict(R"({"b":1,"a":{"z":true,"B":null,"é":1,"a":[]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":{"z":true,"B":null,"é":1,"a":[]}})");
  EXPECT_EQ(write_compact_sorted(*v), R"({"a":{"B":null,"a":[],"z":true,"é":1},"b":1})");
}

// The form uses a two-space indent, ": " after each key and one element per line. Members keep
// insertion order and an empty object stays {}.
TEST(JsonWriters, PrettyReceiptForm) {
  Json v = Json::object();
  v["schema_version"] = "x";
  v["list"] = Json::array({1, "two"});
  v["empty"] = Json::object();
  EXPECT_EQ(write_pretty_receipt(v),
            "{\n  \"schema_version\": \"x\",\n  \"list\": [\n    1,\n    \"two\"\n  ],\n  \"empty\": {}\n}");
}

}  // namespace
}  // namespace norva::json

namespace norva::json {
namespace {

// With refuse_at_top_level, a repeated key deeper down is accepted and its last value wins, while
// a repeated top-level key fails and reports that key. The empty braces pass default options.
TEST(JsonStrictRead, DetailedFailuresAndTopLevelDuplicates) {
  auto top = read_strict_detailed(R"({"a":{"x":1,"x":2},"b":1})", {kMaxDepth, DuplicateKeys::refuse_at_top_level});
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["a"]["x"], 2);  // deeper objects keep the last value
  auto repeated = read_strict_detailed(R"({"a":1,"b":2,"a":3})", {kMaxDepth, DuplicateKeys::refuse_at_top_level});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().error, ReadError::duplicate_key);
  EXPECT_EQ(repeated.error().key, "a");
  auto trailing = read_strict_detailed("{}  x", {});
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().error, ReadError::trailing_text);
  EXPECT_EQ(trailing.error().offset, 5u);
  auto nul = read_strict_detailed("{} \0x"s, {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().error, ReadError::trailing_text);
  EXPECT_EQ(nul.error().offset, 4u);
}

}  // namespace
}  // namespace norva::json

namespace norva::json {
namespace {

// Every finite case must also read back through strtod to the same double, and NaN is written as
// null. A whole value without an exponent keeps ".0", the exponent form has no "+" and no leading
// zeros (1e-7, 1e300), and -0.0 keeps its sign.
TEST(JsonWriters, DoublesInTheirShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {600.0, "600.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      // One digit shorter than the generic formatter writes it.
      {4.1752050594835e+78, "4.1752050594835e78"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write_compact(Json(value)), text) << text;
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtod(text, nullptr), value) << text;
    }
  }
}

// Every row was made by Node (json_number_table_generate.mjs): random bit patterns,
// every decade around the switch to the exponent form, subnormals and extremes.
TEST(JsonWriters, DoublesMatchTheNodeGeneratedTable) {
  // __FILE__ locates json_number_table.json next to this source file.
  auto text = test::read_file(std::filesystem::path(__FILE__).parent_path() / "json_number_table.json");
  auto table = read_strict(text);
  ASSERT_TRUE(table.has_value());
  // Requiring more than 500 rows keeps an empty or cut-short table from passing unnoticed.
  ASSERT_GT(table->size(), 500u);
  for (const auto& row : *table) {
    // "bits" is the double's bit pattern in hex. bit_cast turns it into the double exactly, with
    // no rounding.
    const auto bits = std::stoull(row.at("bits").get<std::string>(), nullptr, 16);
    const auto expected = row.at("text").get<std::string>();
    const Json value(std::bit_cast<double>(static_cast<std::uint64_t>(bits)));
    EXPECT_EQ(write_compact(value), expected) << row.at("bits");
    // The sorted writer must write the same number text when the number sits inside an array.
    EXPECT_EQ(write_compact_sorted(Json::array({value})), "[" + expected + "]");
    // What is written reads back to the same double.
    auto back = read_strict(expected);
    ASSERT_TRUE(back.has_value()) << expected;
    // Comparing bit patterns rather than doubles also tells -0.0 apart from 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), bits) << expected;
  }
}

TEST(JsonWriters, StringsAreEscapedAndMustBeUtf8) {
  EXPECT_EQ(write_compact(Json("a\"b\\c\n\t\x01\x7f/é")), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f/é\"");
  EXPECT_THROW(write_compact(Json(std::string("\xff"))), std::exception);
}

}  // namespace
}  // namespace norva::json
