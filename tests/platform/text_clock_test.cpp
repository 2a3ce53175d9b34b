/*
 * Tests lossy UTF-8 repair, the clock's Unix millisecond reading and its format, and SHA-256 hex
 * digests. The clock test swaps the time source and then resets it with an empty function, so
 * later code reads the real clock again.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/text.hpp"

namespace norva {
namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  // Each maximal invalid subpart becomes one U+FFFD (EF BF BD). A cut-off sequence gives a single
  // replacement, while each byte of an encoded surrogate or an overlong pair gives its own, since
  // no prefix of them is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::lossy_utf8(in), out);
    // is_valid_utf8 must agree with the repair: a string is valid exactly when lossy_utf8 leaves
    // it unchanged.
    EXPECT_EQ(text::is_valid_utf8(in), in == out);
  }
}

TEST(Clock, UnixMillisAndTheTimeBefore1970) {
  clock::set_source_for_testing(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)); });
  EXPECT_EQ(clock::unix_millis_now(), 1700000000123u);
  EXPECT_EQ(clock::format_unix_ms(1700000000123), "unix-ms:1700000000123");
  // A time before 1970 has no Unix millisecond value and gives nullopt.
  clock::set_source_for_testing([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); });
  EXPECT_EQ(clock::unix_millis_now(), std::nullopt);
  clock::set_source_for_testing({});
  EXPECT_TRUE(clock::unix_millis_now());
}

TEST(Digest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(digest::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the same digest as hashing "abc" in one piece.
  digest::Sha256Stream s;
  s.update(std::string_view("a"));
  s.update(std::string_view("bc"));
  EXPECT_EQ(digest::to_hex(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is checked as well: upper-case digits fail, and so does a 3-character string when 4
  // are expected.
  EXPECT_TRUE(digest::is_lower_hex("00ff", 4));
  EXPECT_FALSE(digest::is_lower_hex("00FF", 4));
  EXPECT_FALSE(digest::is_lower_hex("00f", 4));
}

}  // namespace
}  // namespace norva
