#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace norva::base64 {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encode(std::string_view(plain)), encoded);
    auto d = decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
}

TEST(Base64, StrictDecodingRefuses) {
  const char* refused[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits with one pad
      "Zm 9v",     // white space
      "Zm9v\n",    // line feed
      "Zm-_",      // URL-safe alphabet
      "Z===",      // too much padding
      "=Zm9",      // padding first
      "Zg==Zm9v",  // padding in the middle
      "Zm9vY",     // bad length
  };
  for (const char* text : refused) EXPECT_FALSE(decode(text)) << text;
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  auto d = decode(encode(bytes));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, bytes);
}

}  // namespace
}  // namespace norva::base64
