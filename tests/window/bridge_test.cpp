// The bridge's decisions without a window: the sender's origin, the gate and the
// messages the page sends.
#include <gtest/gtest.h>

#include "platform/webview/bridge.hpp"
#include "platform/webview/updater.hpp"

namespace norva::webview {
namespace {

using json::Json;

TEST(Bridge, OriginOfSenderUris) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"norva://app.localhost/index.html", "norva://app.localhost"},
      {"norva://app.localhost", "norva://app.localhost"},
      {"NORVA://APP.localhost/x?y#z", "norva://app.localhost"},
      {"norva://app.localhost:8080/", "norva://app.localhost:8080"},
      {"norva://evil@app.localhost/", std::nullopt},
      {"https://app.localhost/", "https://app.localhost"},
      {"about:blank", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"", std::nullopt},
      {"norva:///index.html", std::nullopt},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

TEST(Bridge, GateDecisions) {
  const std::string app = "norva://app.localhost";
  // Only the window labelled "main" holds grants, and only for two framework commands.
  GrantCheck grants = [](std::string_view command, std::string_view label) {
    return label == "main" && (command == "plugin:event|listen" || command == "plugin:updater|check");
  };
  struct Case {
    std::string command;
    std::string sender;
    std::string label;
    GateDecision decision;
  };
  const std::vector<Case> cases = {
      {"deployment_config", "norva://app.localhost/index.html", "main", GateDecision::own_command},
      {"anything_at_all", "norva://app.localhost/", "main", GateDecision::own_command},
      {"plugin:event|listen", "norva://app.localhost/", "main", GateDecision::framework_command},
      {"plugin:updater|check", "norva://app.localhost/", "main", GateDecision::framework_command},
      {"plugin:event|listen", "norva://app.localhost/", "other", GateDecision::not_granted},
      {"plugin:resources|close", "norva://app.localhost/", "main", GateDecision::not_granted},
      {"plugin:", "norva://app.localhost/", "main", GateDecision::not_granted},
      {"deployment_config", "https://evil.example/", "main", GateDecision::foreign_origin},
      {"plugin:event|listen", "https://evil.example/", "main", GateDecision::foreign_origin},
      {"deployment_config", "norva://app.localhost.evil.example/", "main", GateDecision::foreign_origin},
      {"deployment_config", "norva://user@app.localhost/", "main", GateDecision::foreign_origin},
      {"deployment_config", "https://app.localhost/", "main", GateDecision::foreign_origin},
      {"deployment_config", "", "main", GateDecision::foreign_origin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate_call(c.command, c.sender, app, c.label, grants), c.decision) << c.command << " from " << c.sender;
  }
}

TEST(Bridge, WireCalls) {
  // "args" becomes the Json payload; "raw" instead gives a RawPayload of base64-decoded bytes,
  // "AAEC" yielding {0, 1, 2}.
  auto call = parse_wire_call(R"({"cmd":"credential_get","args":{"name":"x"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "credential_get");
  EXPECT_EQ(std::get<Json>(call->payload)["name"], Json("x"));

  auto raw = parse_wire_call(R"({"cmd":"c","raw":"AAEC"})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<framework::RawPayload>(raw->payload), (framework::RawPayload{0, 1, 2}));

  // A call without "args" or "raw" gets an empty object as its payload.
  EXPECT_EQ(std::get<Json>(parse_wire_call(R"({"cmd":"c"})")->payload), Json::object());
  // Rejected in order: empty text, a non-object, a missing cmd, a non-string cmd, raw that is bad
  // base64 or not a string, a duplicate key, a leading byte-order mark, and trailing text after
  // the object.
  for (const char* bad : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"c","raw":"A"})", R"({"cmd":"c","raw":1})",
                          R"({"cmd":"a","cmd":"b"})", "\xEF\xBB\xBF{\"cmd\":\"c\"}", R"({"cmd":"c"} x)"}) {
    EXPECT_FALSE(parse_wire_call(bad).has_value()) << bad;
  }
  // A success puts the value under "value", a failure puts it under "error".
  EXPECT_EQ(wire_reply(true, Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(wire_reply(false, Json("code")), R"({"ok":false,"error":"code"})");
  // Text that is not UTF-8 cannot break the reply.
  EXPECT_EQ(wire_reply(true, Json(std::string("a\xff"))), "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

TEST(Bridge, UpdaterWithoutEndpointsFailsAtOnce) {
  // An empty endpoints list is accepted when read; the failure shows only when `check` runs.
  auto settings = read_updater_settings(Json::parse(R"({"pubkey":"k","endpoints":[]})"));
  ASSERT_TRUE(settings.has_value());
  UpdaterPlugin updater(*settings);
  struct Case {
    const char* command;
    std::string error;
  };
  // download, install and download_and_install fail because no check left a pending update under
  // rid 4; close is not an updater command and is reported by its full name.
  const Case cases[] = {
      {"check", "the updater has no endpoints set"},
      {"download", "no pending update with resource id 4"},
      {"install", "no pending update with resource id 4"},
      {"download_and_install", "no pending update with resource id 4"},
      {"close", "plugin:updater|close not found"},
  };
  for (const auto& c : cases) {
    std::optional<std::pair<bool, Json>> reply;
    updater.handle(c.command, Json::parse(R"({"rid":4})"),
                   framework::Responder([&](bool ok, Json v) { reply.emplace(ok, std::move(v)); }));
    // Asserts that `handle` answered through the Responder before it returned, so every case gets
    // a reply without waiting.
    ASSERT_TRUE(reply.has_value()) << c.command;
    EXPECT_FALSE(reply->first);
    EXPECT_EQ(reply->second, Json(c.error));
  }
}

}  // namespace
}  // namespace norva::webview
