/*
 * Table tests for the URL gates: the deployment origin check and the config built on it, the
 * external-link check that either normalises a URL or refuses it with external_url_invalid, and
 * the login authorization check that accepts one exact endpoint.
 */
#include <gtest/gtest.h>

#include "shell/deployment_config.hpp"
#include "shell/external_links.hpp"

namespace norva::shell {
namespace {

TEST(CheckDeploymentUrl, Table) {
  // Twenty letters and digits; one character fewer or more is refused below.
  const std::string ref = "abcdefghij0123456789";
  const struct {
    std::string url;
    bool auth;
    bool ok;
  } cases[] = {
      {"https://api.norva.test", false, true},
      {"https://api.norva.test/", false, true},
      {"https://api.norva.test:443", false, true},
      {"HTTPS://API.NORVA.TEST", false, true},
      {"http://api.norva.test", false, false},
      {"https://api.norva.test:8443", false, false},
      {"https://user@api.norva.test", false, false},
      {"https://user:pw@api.norva.test", false, false},
      {"https://:pw@api.norva.test", false, false},
      {"https://api.norva.test/v1", false, false},
      {"https://api.norva.test?", false, false},
      {"https://api.norva.test#", false, false},
      {"https://api.norva.test/?a=1", false, false},
      {"https://127.0.0.1", false, false},
      {"https://0x7f.1", false, false},  // still an IPv4 host once parsed
      {"https://[::1]", false, true},    // bracketed text is not an address by rule 4
      {"not a url", false, false},
      {"https://", false, false},
      {"mailto:a@b.c", false, false},
      {"", false, false},
      {"https://" + ref + ".supabase.co", true, true},
      {"https://" + ref + ".supabase.co/", true, true},
      {"https://ABCDEFGHIJ0123456789.SUPABASE.CO", true, true},
      {"https://" + ref.substr(1) + ".supabase.co", true, false},
      {"https://" + ref + "x.supabase.co", true, false},
      {"https://abcdefghij-123456789.supabase.co", true, false},
      {"https://" + ref + ".supabase.io", true, false},
      {"https://" + ref + ".supabase.co:8443", true, false},
      {"https://api.norva.test", true, false},
  };
  // https only, port absent or 443, no user info, no path beyond "/", no query or fragment even
  // when empty, no IPv4 host in any parsed form; scheme and host are case-insensitive. With auth
  // the host must be the twenty-character label under the fixed auth suffix, letters and digits
  // only.
  for (const auto& c : cases) EXPECT_EQ(check_deployment_url(c.url, c.auth), c.ok) << c.url << " auth=" << c.auth;
}

TEST(DeploymentConfig, BuildValuesPassAndKeepTheirOrder) {
  auto config = deployment_config();
  ASSERT_TRUE(config);
  const auto j = config->to_json();
  ASSERT_EQ(j.size(), 3u);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "serviceOrigin");
  EXPECT_EQ((++it).key(), "supabaseUrl");
  EXPECT_EQ((++it).key(), "supabaseAnonKey");
  // The texts as compiled in, not the parser's normalised forms.
  EXPECT_FALSE(config->service_origin.ends_with("/"));
  EXPECT_EQ(config->service_origin.size(), 22u);
  EXPECT_EQ(config->supabase_url.size(), 40u);
  EXPECT_EQ(config->supabase_anon_key.size(), 46u);
}

TEST(DeploymentConfig, BadValuesFail) {
  // A path on the service origin, or an auth URL not matching the pattern, fails the whole config.
  EXPECT_EQ(checked_deployment_config({"https://api.norva.test/v1", "https://abcdefghij0123456789.supabase.co", "k"})
                .error(),
            "deployment_config_invalid");
  EXPECT_EQ(checked_deployment_config({"https://api.norva.test", "https://example.com", "k"}).error(),
            "deployment_config_invalid");
}

TEST(CheckExternalUrl, Table) {
  const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_path.size(), 2048u);
  const struct {
    std::string url;
    std::optional<std::string> normalised;
  } cases[] = {
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/a?b#c", "https://example.com/a?b#c"},
      {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
      {"https://example.com/?q=\"x\"", "https://example.com/?q=%22x%22"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
      {long_path, long_path},
      {long_path + "a", std::nullopt},
      {"", std::nullopt},
      {"http://example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://user:pw@example.com", std::nullopt},
      {"https://example.com:8443", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/?q=a b", std::nullopt},
      {"https://example.com/\tx", std::nullopt},
      {"https://example.com/?q=a\xC2\xA0" "b", std::nullopt},
      {"https://example.com/\xE3\x80\x80", std::nullopt},
      {" https://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://", std::nullopt},
  };
  // Accepted URLs come back with scheme and host lower-cased, port 443 dropped, quotes
  // percent-encoded, the host in punycode and a bare origin ending in "/"; raw whitespace of any
  // kind, IP or localhost hosts, user info, other ports and schemes are refused.
  for (const auto& c : cases) {
    auto r = check_external_url(c.url);
    if (c.normalised) {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(*r, *c.normalised);
    } else {
      EXPECT_EQ(r, std::unexpected(ErrorCode("external_url_invalid"))) << c.url;
    }
  }
}

TEST(CheckLoginAuthorizationUrl, Table) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://auth.openai.com/oauth/authorize", true},
      {"https://auth.openai.com/oauth/authorize?client_id=x&state=y", true},
      {"https://AUTH.OPENAI.COM/oauth/authorize", true},
      {"https://auth.openai.com:443/oauth/authorize?", true},
      {"https://auth.openai.com/oauth/authorize/", false},
      {"https://auth.openai.com/oauth/authorizex", false},
      {"https://auth.openai.com/oauth/authorize#", false},
      {"https://auth.openai.com/oauth/authorize#x", false},
      {"https://evil.auth.openai.com/oauth/authorize", false},
      {"https://auth.openai.com.evil.com/oauth/authorize", false},
      {"http://auth.openai.com/oauth/authorize", false},
      {"https://auth.openai.com/OAUTH/authorize", false},
  };
  // The host matches without case and port 443 is optional, but the path must be exactly
  // /oauth/authorize in that case; an empty query passes, while any fragment, trailing slash,
  // subdomain or longer host is refused.
  for (const auto& c : cases) EXPECT_EQ(check_login_authorization_url(c.url).has_value(), c.ok) << c.url;
}

}  // namespace
}  // namespace norva::shell
