// connector_preflight and connector_capability_check end to end: the command host (real
// command table, real credential store, real folders) against the loopback HTTPS
// server. Needs the Secret Service, so it runs inside scripts/headless-session.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <map>
#include <sstream>

#include "platform/json.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::connectors {
namespace {

using json::Json;

// Builds one newline-terminated request of the host's line protocol. A script is several of these
// joined and fed to standard input.
std::string line(int id, const std::string& cmd, const Json& args) {
  Json l = Json::object();
  l["id"] = id;
  l["cmd"] = cmd;
  l["args"] = args;
  return l.dump() + "\n";
}

// Replies are keyed by id because commands run side by side and may answer in any order. Every
// output line must be JSON, and a repeated id keeps the later reply.
std::map<int, Json> replies_by_id(const std::string& out) {
  std::map<int, Json> replies;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    Json j = Json::parse(text);
    replies[j["id"].get<int>()] = j;
  }
  return replies;
}

Json preflight(const std::string& kind, const std::string& model) {
  return Json{{"kind", kind}, {"requestedModelIdentifier", model}};
}
// Row 12 of the test builds its arguments without this helper, so that modelAssurance is missing.
Json capability(const std::string& kind, const std::string& model, const std::string& assurance) {
  return Json{{"kind", kind}, {"requestedModelIdentifier", model}, {"modelAssurance", assurance}};
}

class CapabilityHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus there is no Secret Service to hold the key, so the test is skipped
    // rather than failed.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs a Secret Service session: run inside scripts/headless-session.sh";
    }
    Json plan = Json::object();
    // The suffix lets the test tell a provider-reported id from the requested one.
    plan["models_route"] = Json{{"suffix", "-2026-01-15"}};
    server_.plan(plan);
  }
  void TearDown() override {
    // A skipped test started no host, so there is no key to remove.
    if (IsSkipped()) return;
    // The key is removed so the private keyring ends with no provider entry.
    auto cleanup = run_host(line(1, "credential_delete", Json{{"name", "openai-api-key"}}));
    EXPECT_EQ(cleanup.exit_code, 0);
  }
  // Each run gets private data and config folders through XDG variables, the private keyring's
  // bus, and flags pointing the provider at the loopback server and its CA. The timeout bounds a
  // hung host at 60 seconds.
  test::ProcessResult run_host(const std::string& script) {
    test::ProcessOptions o;
    o.env = test::current_environment();
    o.env["XDG_DATA_HOME"] = data().string();
    o.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
    // The provider key is one keyring entry; other tests of this session set and delete it.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = keyring().address();
    o.stdin_text = script;
    o.timeout = std::chrono::milliseconds(60000);
    return test::run_process({host_program().string(), "--test-provider-origin", server_.origin(),
                              "--test-provider-ca", server_.ca_path().string()},
                             o);
  }
  // The build folder holds the real sidecar beside the host; a linked copy of the host in a
  // folder of its own has none, which is the case these tests pin.
  std::filesystem::path host_program() {
    // The program is placed once per test directory. A hard link can fail, for example across file
    // systems, and a copy is then used instead.
    const auto program = dir_.path() / "bin" / "norva-command-host";
    if (!std::filesystem::exists(program)) {
      std::filesystem::create_directories(program.parent_path());
      std::error_code ec;
      std::filesystem::create_hard_link(test::build_dir() / "norva-command-host", program, ec);
      if (ec) std::filesystem::copy_file(test::build_dir() / "norva-command-host", program);
    }
    return program;
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // With XDG_DATA_HOME set to data(), the host keeps its receipts under
  // data()/NORVA/capability-receipts.
  std::filesystem::path receipts() const { return data() / "NORVA" / "capability-receipts"; }

  // The keyring is started lazily, on the first host run.
  const test::PrivateKeyring& keyring() {
    if (!keyring_) keyring_.emplace(dir_.path() / "keyring");
    return *keyring_;
  }

  test::TempDir dir_;
  test::TlsTestServer server_;
  std::optional<test::PrivateKeyring> keyring_;
};

TEST_F(CapabilityHost, PreflightAndCheckThroughTheCommandTable) {
  const std::string key = "sk-host-capability-77";
  // Task commands run side by side, so the key is changed only between host runs.
  auto without_key =
      run_host(line(1, "credential_delete", Json{{"name", "openai-api-key"}}) +
               line(2, "connector_preflight", preflight("openai_api", "gpt-5.6-sol")) +
               line(3, "connector_capability_check", capability("openai_api", "gpt-5.6-sol", "reference")));
  // Exit status 0 with failed commands inside: each command's failure is carried in its own reply,
  // not in the process status.
  EXPECT_EQ(without_key.exit_code, 0) << without_key.err;
  auto first = replies_by_id(without_key.out);
  EXPECT_EQ(first[2], Json::parse(R"({"id":2,"err":"connector_credential_missing"})"));
  EXPECT_EQ(first[3], Json::parse(R"({"id":3,"err":"connector_credential_missing"})"));

  const std::string script =
      line(4, "credential_set", Json{{"name", "openai-api-key"}, {"value", key}}) +
      line(5, "connector_preflight", preflight("openai_api", "gpt-5.6-sol")) +
      line(6, "connector_preflight", preflight("fake_local", "gpt-5.6-sol")) +
      line(7, "connector_preflight", preflight("fake_local", "gpt-9-unknown")) +
      line(8, "connector_preflight", preflight("codex_subscription", "gpt-5.6-sol")) +
      line(9, "connector_capability_check", capability("openai_api", "gpt-6-astra", "experimental")) +
      line(10, "connector_capability_check", capability("fake_local", "gpt-9-unknown", "reference")) +
      line(11, "connector_capability_check", capability("codex_subscription", "gpt-5.6-sol", "reference")) +
      line(12, "connector_capability_check", Json{{"kind", "openai_api"}, {"requestedModelIdentifier", "gpt-5.6-sol"}});
  auto result = run_host(script);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto replies = replies_by_id(result.out);
  // Commands 4 to 12 each answer exactly once.
  ASSERT_EQ(replies.size(), 9u) << result.out;
  EXPECT_EQ(replies[5], Json::parse(R"({"id":5,"ok":null})"));
  // With a reviewed model, fake_local is refused by kind. With an unknown model (id 7) the
  // model-review error is reported instead.
  EXPECT_EQ(replies[6], Json::parse(R"({"id":6,"err":"connector_kind_forbidden"})"));
  EXPECT_EQ(replies[7], Json::parse(R"({"id":7,"err":"connector_model_not_reviewed"})"));
  // No sidecar sits beside the host program here.
  EXPECT_EQ(replies[8], Json::parse(R"({"id":8,"err":"connector_official_runtime_unavailable"})"));
  // For this capability check the invalid assurance is what gets reported, not the kind or the
  // unknown model.
  EXPECT_EQ(replies[10], Json::parse(R"({"id":10,"err":"connector_model_assurance_invalid"})"));
  EXPECT_EQ(replies[11], Json::parse(R"({"id":11,"err":"connector_official_runtime_unavailable"})"));
  // A missing modelAssurance is rejected with a message naming that field, not with a fixed code.
  ASSERT_TRUE(replies[12]["err"].is_string());
  EXPECT_TRUE(replies[12]["err"].get<std::string>().find("modelAssurance") != std::string::npos) << replies[12];

  const Json& receipt = replies[9]["ok"];
  ASSERT_TRUE(receipt.is_object()) << replies[9];
  EXPECT_EQ(receipt.size(), 17u);
  EXPECT_EQ(receipt["provider_reported_model_identifier"], "gpt-6-astra-2026-01-15");
  EXPECT_EQ(receipt["model_assurance"], "experimental");
  // The reply lists its members in key byte order, as the file does.
  std::string previous;
  for (const auto& [name, value] : receipt.items()) {
    EXPECT_LT(previous, name);
    previous = name;
  }
  const auto file = receipts() / (receipt["receipt_id"].get<std::string>() + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(test::read_file(file), json::write_pretty_receipt(receipt));
  std::size_t count = 0;
  // Counting every entry in the folder also catches a temporary file left behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(receipts())) ++count;
  EXPECT_EQ(count, 1u) << "only the passed check left a receipt";

  // Only the check with id 9 reached the provider. Preflights and the refused checks sent nothing.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/models/gpt-6-astra");
  // The key must not appear on either stream or in the receipt file.
  EXPECT_EQ(result.out.find(key), std::string::npos);
  EXPECT_EQ(result.err.find(key), std::string::npos);
  EXPECT_EQ(test::read_file(file).find(key), std::string::npos);
}

TEST_F(CapabilityHost, ReceiptFolderBlockedByAFile) {
  std::filesystem::create_directories(receipts().parent_path());
  // A plain file stands where the receipt folder must go, so the passed check must fail when
  // writing its receipt.
  test::write_file(receipts(), "not a folder");
  auto result = run_host(line(1, "credential_set", Json{{"name", "openai-api-key"}, {"value", "sk-host"}}) +
                         line(2, "connector_capability_check", capability("openai_api", "gpt-5.6-sol", "reference")));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto replies = replies_by_id(result.out);
  EXPECT_EQ(replies[2], Json::parse(R"({"id":2,"err":"capability_receipt_write_failed"})"));
}

}  // namespace
}  // namespace norva::connectors
