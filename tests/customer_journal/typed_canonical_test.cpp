// The typed canonical encoding against the shared vector file (the web UI's encoder reads
// the same file), and the numbers it refuses wherever they stand.
#include "customer_journal/typed_canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "support/test_support.hpp"

namespace norva::customer {
namespace {

using json::Json;

TEST(TypedCanonical, SharedVectors) {
  auto vectors = json::read_strict(test::read_file(test::source_dir() / "tests/vectors/typed_canonical.json"));
  ASSERT_TRUE(vectors && vectors->is_array() && vectors->size() >= 30);
  for (const auto& v : *vectors) {
    const std::string text = v["text"].get<std::string>();
    auto encoded = typed_canonical_encoding(v["value"]);
    ASSERT_TRUE(encoded) << text;
    EXPECT_EQ(*encoded, text);
    auto sum = response_checksum(v["value"]);
    ASSERT_TRUE(sum) << text;
    EXPECT_EQ(*sum, v["sha256"].get<std::string>()) << text;
    EXPECT_EQ(digest::sha256_hex(text), v["sha256"].get<std::string>()) << text;
  }
}

TEST(TypedCanonical, RefusedNumbersAnywhere) {
  for (const char* text : {"9007199254740992", "-9007199254740992", "1e300", "18446744073709551615",
                           R"({"a":[1,{"b":9007199254740992}]})", R"([0.5,"x",1e300])", R"({"z":1,"a":-1e16})"}) {
    auto value = json::read_strict(text);
    ASSERT_TRUE(value) << text;
    auto sum = response_checksum(*value);
    ASSERT_FALSE(sum) << text;
    EXPECT_EQ(sum.error().str(), "connector_journal_invalid") << text;
  }
}

TEST(TypedCanonical, LargeValueStreamsTheSameDigest) {
  // Long strings and many members cross the encoder's buffer many times.
  Json value = Json::object();
  for (int i = 0; i < 2000; ++i) {
    std::string key = "k";  // appended, not "k" + text: g++ 12 at -O3 warns (-Wrestrict) on that
    key += std::to_string(i);
    value[key] = std::string(static_cast<std::size_t>(i), 'x');
  }
  value["nested"] = Json::array({std::string(100000, 'y'), 0.25, nullptr});
  auto text = typed_canonical_encoding(value);
  auto sum = response_checksum(value);
  ASSERT_TRUE(text && sum);
  EXPECT_EQ(*sum, digest::sha256_hex(*text));
}

}  // namespace
}  // namespace norva::customer
