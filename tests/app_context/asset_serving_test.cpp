// Serving the embedded web UI without a window: path normalisation, the fallback to
// the page, content types, the policy header and the bundle's hash.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "app_context/asset_protocol.hpp"
#include "app_context/content_security_policy.hpp"
#include "platform/base64.hpp"
#include "platform/digest.hpp"

namespace norva::app_context {
namespace {

// Returns the first key ending in ".js" in table order, or an empty string when there is none.
std::string script_key() {
  for (const auto& e : embedded_asset_table().entries()) {
    if (e.key.ends_with(".js")) return std::string(e.key);
  }
  return {};
}

std::string style_key() {
  for (const auto& e : embedded_asset_table().entries()) {
    if (e.key.ends_with(".css")) return std::string(e.key);
  }
  return {};
}

// The window policy ends with its script-src directive, so appending the table's first global hash
// after a space is the same as merging it into that directive.
std::string expected_page_policy() {
  std::string policy = window_content_security_policy();
  return policy + " " + std::string(embedded_asset_table().global_hashes()[0].source);
}

TEST(EmbeddedAssets, TableHoldsThePageTheBundleAndTheStyleSheet) {
  const auto& table = embedded_asset_table();
  // Exactly three entries: the page, one script bundle and one style sheet.
  ASSERT_EQ(table.entries().size(), 3u);
  EXPECT_FALSE(script_key().empty());
  EXPECT_FALSE(style_key().empty());
  EXPECT_TRUE(table.get("/index.html").has_value());
  // Content tags in the names: "/assets/index-<tag>.js" and ".css".
  EXPECT_TRUE(script_key().starts_with("/assets/index-"));
  EXPECT_TRUE(style_key().starts_with("/assets/index-"));

  auto page = table.get("/index.html");
  std::string html(page->begin(), page->end());
  // Quoted by appending: g++ 12 at -O3 warns (-Wrestrict) about "\"" + string.
  auto quoted = [](const std::string& key) { return std::string(1, '"').append(key).append(1, '"'); };
  EXPECT_NE(html.find(quoted(script_key())), std::string::npos);
  EXPECT_NE(html.find(quoted(style_key())), std::string::npos);
  // The page loads the bundle and the sheet by quoted key and carries no inline script or style
  // blocks.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_NE(html.find("NORVA"), std::string::npos);

  EXPECT_EQ(table.policy_sources("/index.html").size(), 1u);
  EXPECT_EQ(table.policy_sources(script_key()).size(), 1u);
}

TEST(EmbeddedAssets, BundleHashEqualsThePolicyHash) {
  const auto& table = embedded_asset_table();
  auto bundle = table.get(script_key());
  ASSERT_TRUE(bundle.has_value());
  // Hashes the decoded bundle bytes returned by get. The 32-byte digest is 44 base64 characters,
  // and adding the 9 characters of "'sha256-" and the closing quote gives 53.
  auto digest = digest::sha256(std::span<const std::uint8_t>(*bundle));
  std::string expected = "'sha256-" + base64::encode(std::span<const std::uint8_t>(digest)) + "'";
  ASSERT_EQ(table.global_hashes().size(), 1u);
  EXPECT_EQ(table.global_hashes()[0].kind, CspSourceKind::script);
  EXPECT_EQ(table.global_hashes()[0].source, expected);
  EXPECT_EQ(expected.size(), 53u);
}

TEST(AssetProtocol, RequestPathsServeTheRightEntry) {
  const AppAssetProtocol protocol(embedded_asset_table(), window_content_security_policy());
  const std::string js = script_key();
  const std::string css = style_key();
  const std::string js_escaped = [&] {
    std::string s = js;
    s.replace(s.find("index"), 5, "%69ndex");  // "i" percent-encoded
    return s;
  }();
  struct Case {
    std::string path;
    std::string key;
    std::string content_type;
    bool policy;
  };
  // Any path that resolves to no existing entry falls back to the page with the page policy. This
  // covers invalid escapes, non-UTF-8 bytes, unknown names and a parent reference. Only page
  // responses carry a policy header.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index.html/", "/index.html", "text/html", true},
      {"/index.html?x=1", "/index.html", "text/html", true},
      {"/index.html#top", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/cases/123/memo", "/index.html", "text/html", true},
      {"/unknown.js", "/index.html", "text/html", true},
      {"/%FF%FE", "/index.html", "text/html", true},
      {"/assets/\xff.js", "/index.html", "text/html", true},
      {"/../index.html", "/index.html", "text/html", true},
      {js, js, "text/javascript", false},
      {js + "?v=2#x", js, "text/javascript", false},
      {js_escaped, js, "text/javascript", false},
      {"/assets\\" + js.substr(8), js, "text/javascript", false},
      {"//assets//" + js.substr(8), js, "text/javascript", false},
      {css, css, "text/css", false},
      {css + "/", css, "text/css", false},
  };
  // Each body must equal the decoded table entry for the expected key, whichever path spelling
  // reached it.
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    auto response = protocol.serve(c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, c.key);
    EXPECT_EQ(response->content_type, c.content_type);
    EXPECT_EQ(response->content_security_policy.has_value(), c.policy);
    if (c.policy) {
      EXPECT_EQ(*response->content_security_policy, expected_page_policy());
    }
    EXPECT_EQ(response->body, *embedded_asset_table().get(c.key));
  }
}

// Covers the normalisation rules: "/" maps to the page, trailing and repeated slashes, "." and
// backslashes collapse, and %2F becomes a separator. A malformed escape stays literal, a truncated
// UTF-8 sequence becomes U+FFFD, and everything from "?" or "#" is cut.
TEST(AssetProtocol, RequestKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},     {"/a/b/", "/a/b"},         {"/a%2Fb", "/a/b"},
      {"/a\\b", "/a/b"},        {"/a//./b", "/a/b"},       {"/%zz", "/%zz"},
      {"/%C3%A9", "/\xc3\xa9"}, {"/%C3", "/\xef\xbf\xbd"}, {"/a?b/c#d", "/a"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_request(path), key) << path;
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  // The buffer is sized by the encoder's worst-case bound plus slack, then shrunk to the bytes
  // written. Quality is 5.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetProtocol, DamagedStreamsFallBackToThePage) {
  const std::string page = "<html>page</html>";
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto page_br = brotli(page);
  auto good_br = brotli(big);
  auto truncated = good_br;
  // Four damaged forms are built: a stream cut in half, a stream with one extra zero byte, 64
  // bytes of 0xff, and an empty stream.
  truncated.resize(truncated.size() / 2);
  auto trailing = good_br;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> junk(64, 0xff);

  // A hand-built table with one global script hash and an empty source list for the page, so
  // fallback responses carry only that hash.
  AssetTable table({{"/index.html", page_br},
                    {"/good.js", good_br},
                    {"/truncated.js", truncated},
                    {"/trailing.js", trailing},
                    {"/junk.css", junk},
                    {"/empty.css", {}}},
                   {{CspSourceKind::script, "'sha256-x'"}}, {{"/index.html", {}}});
  std::vector<std::string> misses;
  const AppAssetProtocol protocol(table, "default-src 'self'; script-src 'self'",
                                  [&](std::string_view line) { misses.emplace_back(line); });

  auto good = protocol.serve("/good.js");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(std::string(good->body.begin(), good->body.end()), big);
  // Two requests both decode; neither sees the other's state.
  auto again = protocol.serve("/good.js");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, good->body);

  for (const char* path : {"/truncated.js", "/trailing.js", "/junk.css", "/empty.css"}) {
    SCOPED_TRACE(path);
    // get reports no value for a damaged stream, and serve then falls back to the page instead of
    // failing.
    EXPECT_FALSE(table.get(path).has_value());
    auto response = protocol.serve(path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, "/index.html");
    EXPECT_EQ(std::string(response->body.begin(), response->body.end()), page);
    // The fallback page's header has the global hash merged into script-src.
    EXPECT_EQ(response->content_security_policy, "default-src 'self'; script-src 'self' 'sha256-x'");
  }

  // Each miss of the fallback chain is logged: the key, key.html, key/index.html.
  misses.clear();
  // "/nothing" goes through three lookups before the page, and the log callback receives each miss
  // in that order.
  ASSERT_TRUE(protocol.serve("/nothing").has_value());
  EXPECT_EQ(misses, (std::vector<std::string>{"asset /nothing not found", "asset /nothing.html not found",
                                              "asset /nothing/index.html not found"}));

  // The page itself damaged: nothing to serve.
  AssetTable broken({{"/index.html", truncated}}, {}, {});
  // When the page itself cannot be decoded, serving fails with "asset_unavailable".
  EXPECT_EQ(AppAssetProtocol(broken, "default-src 'self'").serve("/").error(), "asset_unavailable");
}

TEST(ContentSecurityPolicy, MergesSourcesIntoThePageHeader) {
  struct Case {
    std::string policy;
    std::vector<CspHashSource> hashes;
    std::string page;
    std::string header;
  };
  // Hashes join the directive of their kind. Extra whitespace and empty directives are dropped
  // from the header.
  const std::vector<Case> cases = {
      {"default-src 'self'; script-src 'self'",
       {{CspSourceKind::script, "'sha256-a'"}},
       "",
       "default-src 'self'; script-src 'self' 'sha256-a'"},
      // A directive without 'self' gets it first; a missing one is created.
      {"script-src https://x",
       {{CspSourceKind::script, "'sha256-a'"}, {CspSourceKind::style, "'sha256-b'"}},
       "",
       "script-src 'self' https://x 'sha256-a'; style-src 'self' 'sha256-b'"},
      {"default-src 'self'", {}, "", "default-src 'self'"},
      {"  default-src   'self' ;; img-src data: ", {}, "", "default-src 'self'; img-src data:"},
  };
  for (const auto& c : cases) {
    std::string page = c.page;
    EXPECT_EQ(page_policy_header(c.policy, c.hashes, page), c.header) << c.policy;
  }
}

// The placeholder in the page is replaced in place by a decimal nonce, and the header lists that
// nonce before the hashes.
TEST(ContentSecurityPolicy, NoncePlaceholdersBecomeFreshNoncesAheadOfHashes) {
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script>";
  std::string header = page_policy_header("script-src 'self'", {{CspSourceKind::script, "'sha256-a'"}}, page);
  EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos);
  auto start = page.find("nonce=\"") + 7;
  std::string nonce = page.substr(start, page.find('"', start) - start);
  ASSERT_FALSE(nonce.empty());
  // The generated nonce is made of digits only.
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(header, "script-src 'self' 'nonce-" + nonce + "' 'sha256-a'");
}

}  // namespace
}  // namespace norva::app_context
