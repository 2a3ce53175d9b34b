// The Codex branches of the preflight and the capability check, through the entry
// points the command bodies hand to the connector commands.
#include <gtest/gtest.h>

#include "codex_control/codex_fixture.hpp"
#include "codex_control/sidecar_invocation.hpp"
#include "connectors/capability_check.hpp"
#include "connectors/capability_fixture.hpp"
#include "connectors/connector_permit.hpp"
#include "connectors/preflight.hpp"
#include "platform/json.hpp"
#include "shell/contract_manifest.hpp"

namespace norva::codex {
namespace {

using namespace std::chrono_literals;
using fixture::Scenario;

// Model used in every preflight and capability call here; the binding case compares a session
// bound to another model against it.
constexpr const char* kModel = "gpt-5.6-sol";

// These tests go through the process-wide codex_runtime() and codex_runtime_calls(), so the state
// must be reset between tests.
class CodexConnectorCalls : public fixture::CodexTest {
 protected:
  void SetUp() override {
    fixture::CodexTest::SetUp();
    auto limits = fixture::short_limits();
    limits.status = 2s;
    set_codex_limits_for_testing(limits);
  }
  // Clears the shared runtime state under its lock, so a registry entry, binding or cleanup flag
  // set by one test does not reach the next one.
  void TearDown() override {
    auto state = lock_codex_runtime(codex_runtime().state_mutex);
    codex_runtime().state = CodexRuntimeState{};
    state.unlock();
    fixture::CodexTest::TearDown();
  }

  static std::string code(const Status& s) { return s ? std::string("ok") : s.error().str(); }

  // Counts the entries in a folder under the test's data home. A folder that does not exist yet
  // counts as zero, so the first alarm gives a difference of one.
  std::size_t files_in(const char* folder) const {
    const auto dir = data_.path() / "NORVA" / folder;
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
  }

  test::TempDir data_;
  // Points XDG_DATA_HOME at the temporary folder, so receipts and alarms land where files_in
  // looks.
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().string()};
};

// The status probe runs only when there is no live session. A live session bound to the same model
// skips it even though status would exit 1. A different binding fails without a probe,
// cleanup_unconfirmed refuses before probing, and an unknown kind is refused before any start.
TEST_F(CodexConnectorCalls, Preflight) {
  struct Case {
    const char* name;
    const char* kind;
    bool live_session;
    std::optional<const char*> bound_model;
    bool cleanup_unconfirmed;
    int status_exit;
    const char* expected;
    std::size_t probes;
  } cases[] = {
      {"no session: the probe decides", "codex_subscription", false, std::nullopt, false, 0, "ok", 1},
      {"no session, not signed in", "codex_subscription", false, std::nullopt, false, 1,
       "connector_codex_not_authenticated", 1},
      {"a live session of the same model: no probe", "codex_subscription", true, kModel, false, 1, "ok", 0},
      {"bound to another model", "codex_subscription", true, "gpt-other", false, 0,
       "connector_codex_session_binding_mismatch", 0},
      {"clean-up unconfirmed", "codex_subscription", false, std::nullopt, true, 0,
       "connector_codex_cleanup_unconfirmed", 0},
      {"an unknown kind", "codex", false, std::nullopt, false, 0, "connector_kind_forbidden", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = Scenario::object();
    scenario["status"]["exit"] = c.status_exit;
    test::FakeSidecar fake(scenario);
    set_sidecar_folder_for_testing(fake.folder());
    {
      auto state = lock_codex_runtime(codex_runtime().state_mutex);
      auto& s = codex_runtime().state;
      s = CodexRuntimeState{};
      if (c.live_session) s.registry.push_back({"inv-1", "owner", std::make_shared<CodexSession>()});
      if (c.bound_model) s.runtime_binding = Json{{"model", *c.bound_model}};
      s.cleanup_unconfirmed = c.cleanup_unconfirmed;
    }
    EXPECT_EQ(code(connectors::connector_preflight(c.kind, kModel, codex_runtime_calls())), c.expected);
    EXPECT_EQ(fake.starts().size(), c.probes);
    for (const auto& start : fake.starts()) EXPECT_TRUE(test::process_gone(start["pid"].get<pid_t>()));
  }
  // After all the cases, no turn permit is left held.
  EXPECT_TRUE(connectors::try_acquire_turn_permit().has_value());
}

// The report must be a single JSON object. Surrounding white space is allowed, but trailing text
// or an array is not. alarms counts new files in security-alarms: a rejected report with
// tool_action_count 1 writes one, while a count of 2 writes none.
TEST_F(CodexConnectorCalls, CapabilityRun) {
  const std::string report = json::write_compact(connectors::fixture::codex_report(kModel));
  struct Case {
    const char* name;
    Scenario capability;
    const char* expected;
    std::size_t alarms;
  } cases[] = {
      {"a valid report", {{"stdout", report}}, "ok", 0},
      {"white space around it", {{"stdout", "\n " + report + " \n"}}, "ok", 0},
      {"not JSON", {{"stdout", "passed"}}, "connector_sidecar_response_invalid", 0},
      {"text after the report", {{"stdout", report + "x"}}, "connector_sidecar_response_invalid", 0},
      {"an array", {{"stdout", "[]"}}, "connector_sidecar_response_invalid", 0},
      {"a report rule broken", {{"stdout", R"({"outcome":"passed"})"}}, "connector_capability_post_validation_failed",
       0},
      {"65,537 bytes", {{"stdout_bytes", 65537}}, "connector_response_too_large", 0},
      {"never ends", {{"hang", true}}, "connector_sidecar_timeout", 0},
      {"one rejected tool action",
       {{"stdout", R"({"error_code":"connector_tool_action_rejected","tool_action_count":1})"}, {"exit", 2}},
       "connector_tool_action_rejected", 1},
      {"two rejected tool actions",
       {{"stdout", R"({"error_code":"connector_tool_action_rejected","tool_action_count":2})"}, {"exit", 2}},
       "connector_tool_action_rejected", 0},
      {"a failure that is not JSON", {{"stdout", "boom"}, {"exit", 2}}, "connector_sidecar_failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = files_in("security-alarms");
    sidecar_.set_scenario({{"capability", c.capability}});
    auto content = run_codex_capability(kModel, "reference");
    EXPECT_EQ(content ? std::string("ok") : content.error().str(), c.expected);
    EXPECT_EQ(files_in("security-alarms") - before, c.alarms);
    if (content) {
      // A successful run's content includes the sdk_version from the fixture report.
      EXPECT_EQ((*content)["sdk_version"], "0.169.0");
    }
  }
  // Every capability start gets exactly the program, "capability" and the model as its arguments,
  // and ends.
  for (const auto& start : sidecar_.starts()) {
    EXPECT_EQ(start["argv"], (nlohmann::json{sidecar_.program().string(), "capability", kModel}));
    EXPECT_TRUE(test::process_gone(start["pid"].get<pid_t>()));
  }
}

// The check needs the model's catalogue selection status as its assurance. It runs a status probe
// and then the capability run, in that order, and on success writes exactly one receipt file.
TEST_F(CodexConnectorCalls, CapabilityCheckWritesTheReceipt) {
  const auto assurance = shell::catalogue_selection_status(kModel);
  ASSERT_TRUE(assurance);
  sidecar_.set_scenario({{"status", {{"exit", 0}}},
                         {"capability", {{"stdout", json::write_compact(connectors::fixture::codex_report(kModel))}}}});
  auto receipt = connectors::run_capability_check("codex_subscription", kModel, *assurance, codex_runtime_calls());
  ASSERT_TRUE(receipt) << receipt.error().str();
  EXPECT_EQ((*receipt)["connector_kind"], "codex_subscription");
  EXPECT_EQ(files_in("capability-receipts"), 1u);
  std::vector<std::string> subs;
  for (const auto& start : sidecar_.starts()) subs.push_back(start["argv"][1].get<std::string>());
  EXPECT_EQ(subs, (std::vector<std::string>{"status", "capability"}));
}

}  // namespace
}  // namespace norva::codex
