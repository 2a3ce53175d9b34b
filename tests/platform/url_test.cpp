/*
 * Checks the URL parser against a JSON table of inputs and expected serialised forms, then against
 * hand-picked component splits, and then checks the IP-address text predicate. The table test
 * parses every row but compares only rows that fail or give a special-scheme URL; a row the parser
 * turns into a non-special URL is skipped. The component tests show that scheme and host are
 * lower-cased and the default port is dropped. They also show that an empty query or fragment is
 * kept apart from an absent one.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "test_support.hpp"

namespace norva::url {
namespace {

// Every row of the table was produced by Node's URL (see url_differential_generate.mjs).
TEST(UrlParse, AgreesWithNodeOnTheDifferentialTable) {
  // Found next to this file, whatever the runner's working folder.
  auto text = test::read_file(std::filesystem::path(__FILE__).parent_path() / "url_differential_table.json");
  auto table = json::read_strict(text);
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->is_array());
  // A lower bound on the row count keeps an empty or cut-short table from passing, since a loop
  // over zero rows would assert nothing.
  ASSERT_GT(table->size(), 100u);
  for (const auto& row : *table) {
    const auto input = row.at("input").get<std::string>();
    const auto& expected = row.at("href");
    auto parsed = parse(input);
    if (parsed && !parsed->special) continue;  // other schemes are only recognised, not parsed
    // A null href marks an input the reference rejects, so the parser must fail too; a failed
    // parse where a string href is expected trips the ASSERT below, which ends the test at the
    // first such row.
    if (expected.is_null()) {
      EXPECT_FALSE(parsed.has_value()) << "input: " << input << " gave " << parsed->href;
    } else {
      ASSERT_TRUE(parsed.has_value()) << "input: " << input;
      EXPECT_EQ(parsed->href, expected.get<std::string>()) << "input: " << input;
    }
  }
}

TEST(UrlParse, Components) {
  // The mixed-case scheme and host are folded to lower case, while the username and password keep
  // their case.
  auto u = parse("HTTPS://User:Pw@Example.COM:8443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->special);
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");

  auto empty_parts = parse("https://example.com?#");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(empty_parts->query, "");     // present, empty
  EXPECT_EQ(empty_parts->fragment, "");  // present, empty
  // Port 443 on https equals the scheme default, so the port comes back empty rather than holding
  // 443.
  auto none = parse("https://example.com:443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->port);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);

  // A non-special scheme still parses and keeps its scheme, but no host is taken from the text
  // after the colon.
  auto other = parse("mailto:someone@example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->scheme, "mailto");
  EXPECT_FALSE(other->special);
  EXPECT_FALSE(other->host);
}

// Bracketed IPv6, three-part dotted text, a trailing dot and the empty string are all rejected, so
// only bare address text counts.
TEST(UrlIpAddressText, Table) {
  const struct {
    const char* text;
    bool ip;
  } cases[] = {
      {"127.0.0.1", true}, {"1.2.3.4", true},        {"::1", true},          {"[::1]", false},
      {"example.com", false}, {"1.2.3", false},      {"", false},            {"1.2.3.4.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_address_text(c.text), c.ip) << c.text;
}

}  // namespace
}  // namespace norva::url
