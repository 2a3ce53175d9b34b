/*
 * Tests the HTTP client against a local TLS test server. The areas covered are header value
 * checks, the request the server actually receives, refusals made before anything is sent,
 * redirect and status handling, the body size bound, the total timeout, certificate verification
 * and proxy variables. Each fixture test plans the server's next response with plan(), builds a
 * request with request() and calls perform(). The server records every request it receives, and
 * the tests inspect that record afterwards. SetUp empties the record, so counts start at zero in
 * each test.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::http {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(HttpHeaderValue, ControlCharactersAreRefused) {
  // Tabs, empty values and non-ASCII UTF-8 bytes pass. CR, LF, NUL, DEL (0x7f) and control bytes
  // below 0x20 such as 0x1f are refused, so a value can never end its header line early.
  const std::pair<std::string, bool> cases[] = {
      {"Bearer sk-abc", true}, {"a\tb", true},  {"", true},           {"caf\xc3\xa9", true},
      {"a\rb", false},         {"a\nb", false}, {"a\r\nX: y", false}, {std::string("a\0b", 3), false},
      {"a\x7f", false},        {"\x1f", false},
  };
  // PrintToString shows the control bytes escaped in a failure message, so the failing case can be
  // read.
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_valid_header_value(value), ok) << testing::PrintToString(value);
}

class HttpClientTls : public test::TlsServerSuite {
 protected:
  void SetUp() override {
    test::TlsServerSuite::SetUp();
    // A fatal failure in the suite's own SetUp ends this SetUp before server_ is touched.
    if (HasFatalFailure()) return;
    server_->clear_requests();
  }

  // Builds a request to the test server with a 64-byte body bound and a 5 s total timeout. POST
  // gets a small JSON body and any other method an empty one. The server's CA is passed as
  // extra_ca_pem so that verification can succeed.
  Request request(std::string method = "POST") const {
    Request r;
    r.body = method == "POST" ? R"({"a":1})" : "";
    // method is moved only after the body has been chosen from it; swapping the two lines would
    // compare a moved-from string.
    r.method = std::move(method);
    r.url = server_->origin() + "/v1/path?q=1";
    r.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
    r.total_timeout = 5s;
    r.max_body_bytes = 64;
    r.extra_ca_pem = server_->ca_pem();
    return r;
  }
  // The planned response is status and body, with every key of `extra` (headers, content_length,
  // stall_after_bytes in these tests) added on top.
  static void plan(int status, const std::string& body, Json extra = Json::object()) {
    Json p = Json::object();
    p["status"] = status;
    p["body"] = body;
    for (auto& [k, v] : extra.items()) p[k] = v;
    server_->plan(p);
  }
};

// The server must see the target with its query string, the POST body unchanged and no body for
// the GET.
TEST_F(HttpClientTls, PostAndGet) {
  plan(200, "hello");
  auto post = perform(request());
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_TRUE(post->body_read);
  EXPECT_EQ(post->body, "hello");
  auto get = perform(request("GET"));
  ASSERT_TRUE(get);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/path?q=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(HttpClientTls, HeadersAreSentAsGiven) {
  // curl takes "Name:" with nothing but blanks after it as "drop this header"; a blank
  // value must still reach the server as that header (with its value empty once the
  // optional white space around a field value is removed).
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"plain", "turn-0001", "turn-0001"},
      {"blanks inside and around", " a b ", "a b "},  // the server drops the leading white space
      {"only blanks", "        ", ""},
      {"only a tab", "\t", ""},
      {"empty", "", ""},
  };
  // Each case empties the request record first, so only this request's headers are counted.
  for (const auto& [name, value, seen_value] : cases) {
    server_->clear_requests();
    plan(200, "ok");
    Request r = request();
    r.headers.push_back({"idempotency-key", value});
    ASSERT_TRUE(perform(r)) << name;
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u) << name;
    std::vector<std::string> values;
    for (const auto& [n, v] : seen[0].headers) {
      if (n == "idempotency-key") values.push_back(v);
    }
    // Exactly one copy must arrive, so a blank value is neither dropped nor sent twice.
    ASSERT_EQ(values.size(), 1u) << name << ": the header is sent once";
    // A received value of only spaces and tabs is compared as empty. For example, "        " and
    // "\t" both count as "".
    EXPECT_EQ(values[0].find_first_not_of(" \t") == std::string::npos ? std::string() : values[0], seen_value) << name;
  }
}

// Each case edits a valid request into one the client must refuse and names the Failure it must
// report. After all the cases the server has recorded no request, so none of them reached the
// network.
TEST_F(HttpClientTls, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    Failure expected;
  };
  // Plain http, a file URL and the DELETE method are all refused as client_unavailable rather than
  // sent.
  const Case cases[] = {
      {"CR LF in a header value",
       [](Request& r) {
         // Sent as is, the CR LF would end the Authorization line and start an X-Evil header.
         r.headers.push_back({"Authorization", "Bearer k\r\nX-Evil: 1"});
       },
       Failure::invalid_header},
      {"colon in a header name",
       [](Request& r) {
         // A colon inside the name would split the name and the value at the wrong place.
         r.headers.push_back({"X:Y", "1"});
       },
       Failure::invalid_header},
      {"plain http", [](Request& r) { r.url = "http://127.0.0.1:1/"; }, Failure::client_unavailable},
      {"other scheme", [](Request& r) { r.url = "file:///etc/passwd"; }, Failure::client_unavailable},
      {"other method", [](Request& r) { r.method = "DELETE"; }, Failure::client_unavailable},
  };
  for (const auto& c : cases) {
    Request r = request();
    c.edit(r);
    auto result = perform(r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTls, RedirectIsReturnedNotFollowed) {
  plan(302, "moved", Json{{"headers", Json::parse(R"([["Location","/v1/other"]])")}});
  Request r = request();
  // Accepting every status makes the client read the 302 body. The single recorded request shows
  // that /v1/other was never asked for.
  r.read_body_for = [](long) { return true; };
  auto result = perform(r);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->body, "moved");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// With read_body_for unset, the 200 body in PostAndGet is read but this 500 body is not, even
// though the server sends 1000 bytes.
TEST_F(HttpClientTls, BodyOfARefusedStatusIsNotRead) {
  plan(500, std::string(1000, 'x'));
  auto result = perform(request());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_FALSE(result->body_read);
  EXPECT_TRUE(result->body.empty());
}

// max_body_bytes is 64, from request(). 64 bytes pass, and 65 fail whether Content-Length is sent
// ("auto") or left out (null). A declared length of 65 fails even though only 10 bytes follow.
TEST_F(HttpClientTls, BodyBound) {
  const std::tuple<const char*, std::size_t, Json, bool> cases[] = {
      {"exactly the bound", 64, "auto", true},
      {"one byte more", 65, "auto", false},
      {"one byte more, no Content-Length", 65, nullptr, false},
      {"declared over the bound", 10, 65, false},
  };
  for (const auto& [name, size, length, ok] : cases) {
    plan(200, std::string(size, 'b'), Json{{"content_length", length}});
    auto result = perform(request());
    EXPECT_EQ(result.has_value(), ok) << name;
    if (ok) {
      EXPECT_EQ(result->body.size(), size) << name;
    } else if (!result) {
      EXPECT_EQ(result.error(), Failure::body_too_large) << name;
    }
  }
}

TEST_F(HttpClientTls, TimeOutCoversTheWholeExchange) {
  // The server sends 3 of the 60 bytes and then stalls. With a 700 ms total timeout the call must
  // fail as transport_failed after at least 650 ms and under 2.5 s.
  plan(200, std::string(60, 'b'), Json{{"stall_after_bytes", 3}});
  Request r = request();
  r.total_timeout = 700ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = perform(r);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failure::transport_failed);
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(HttpClientTls, VerificationStaysOn) {
  plan(200, "x");
  Request untrusted = request();
  // Without the test CA the server's certificate can't be verified, so the handshake fails before
  // any request is recorded.
  untrusted.extra_ca_pem.clear();
  auto result = perform(untrusted);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failure::transport_failed);

  EXPECT_TRUE(server_->requests().empty());

  Request by_name = request();
  // With the CA restored, a URL naming localhost on the same port also succeeds.
  by_name.url = "https://localhost:" + std::to_string(server_->port()) + "/";
  EXPECT_TRUE(perform(by_name));
}

TEST_F(HttpClientTls, EnvironmentProxiesAreIgnored) {
  plan(200, "direct");
  // Every proxy variable points at port 9 on the local host. The body "direct" shows the request
  // went straight to the test server.
  test::ScopedEnv a("HTTPS_PROXY", "http://127.0.0.1:9"), b("https_proxy", "http://127.0.0.1:9"),
      c("ALL_PROXY", "socks5://127.0.0.1:9");
  auto result = perform(request());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "direct");
}

}  // namespace
}  // namespace norva::http
