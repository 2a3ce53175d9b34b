// Connector preflight: catalogue before kind, the key check of "openai_api", and the
// Codex runtime's one call for "codex_subscription", all under both permits.
#include "connectors/preflight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connectors/capability_fixture.hpp"
#include "connectors/connector_permit.hpp"

namespace norva::connectors {
namespace {

std::string code(const Status& s) { return s ? "ok" : s.error().str(); }

// Each row either stores a key or removes it, and optionally wires in a runtime callback. It then
// checks the result code, how many times the runtime was called, and that both permits are free
// again. The rows show several rules. A model outside the catalogue is reported before a forbidden
// kind, and before any runtime call. The key is accepted with surrounding blanks, but an all-blank
// key counts as missing. Kinds must match exactly, with no trimming and no case folding.
TEST(ConnectorPreflight, Table) {
  fixture::ConnectorEnvironment env;
  const struct {
    const char* kind;
    const char* model;
    std::optional<std::string> key;
    bool runtime;  // whether a (fake) Codex runtime is wired in; it answers ok
    const char* expected;
    // How many times the runtime callback must run for this row.
    int runtime_calls;
  } cases[] = {
      {"openai_api", "gpt-5.6-sol", "sk-live", false, "ok", 0},
      {"openai_api", "gpt-6-astra", " sk-live ", false, "ok", 0},
      {"openai_api", "gpt-5.6-sol", std::nullopt, false, "connector_credential_missing", 0},
      {"openai_api", "gpt-5.6-sol", "", false, "connector_credential_missing", 0},
      {"openai_api", "gpt-5.6-sol", " \t\n", false, "connector_credential_missing", 0},
      {"openai_api", "gpt-5.6-sol ", "sk-live", false, "connector_model_not_reviewed", 0},
      {"openai_api", "GPT-5.6-SOL", "sk-live", false, "connector_model_not_reviewed", 0},
      {"fake_local", "gpt-5.6-sol", "sk-live", false, "connector_kind_forbidden", 0},
      {"fake_local", "gpt-9-unknown", "sk-live", false, "connector_model_not_reviewed", 0},
      {"OPENAI_API", "gpt-5.6-sol", "sk-live", false, "connector_kind_forbidden", 0},
      {"openai_api ", "gpt-5.6-sol", "sk-live", false, "connector_kind_forbidden", 0},
      {"", "gpt-5.6-sol", "sk-live", true, "connector_kind_forbidden", 0},
      {"codex_subscription", "gpt-5.6-sol", std::nullopt, false, "command_not_implemented", 0},
      {"codex_subscription", "gpt-5.6-sol", std::nullopt, true, "ok", 1},
      {"codex_subscription", "gpt-9-unknown", std::nullopt, true, "connector_model_not_reviewed", 0},
  };
  for (const auto& c : cases) {
    // Drops faults left in the shared store so each row sees only its own key state.
    env.store().clear_faults();
    if (c.key) {
      env.set_key(*c.key);
    } else {
      (void)env.store().remove("norva-desktop", "norva.openai_api_key");
    }
    // Captured by reference so the count can be compared after preflight returns.
    int calls = 0;
    // Left without a callback unless the row asks for one; "codex_subscription" then answers
    // command_not_implemented.
    CodexRuntimeCalls codex;
    if (c.runtime) {
      codex.check_session_and_status = [&](std::string_view model) -> Status {
        ++calls;
        EXPECT_EQ(model, c.model);
        // A count of zero inside the callback means preflight holds both permits while it asks the
        // runtime.
        EXPECT_EQ(connector_semaphore().available(), 0u) << "called with both permits held";
        return {};
      };
    }
    EXPECT_EQ(code(connector_preflight(c.kind, c.model, codex)), c.expected) << c.kind << " / " << c.model;
    EXPECT_EQ(calls, c.runtime_calls) << c.kind << " / " << c.model;
    // Both permits come back after every row, whether preflight passed or failed.
    EXPECT_EQ(connector_semaphore().available(), 2u);
  }
}

// Whatever error the runtime returns is passed back unchanged as preflight's reply.
TEST(ConnectorPreflight, RuntimeAnswerIsTheReply) {
  fixture::ConnectorEnvironment env;
  for (const char* answer :
       {"connector_codex_cleanup_unconfirmed", "connector_codex_session_binding_mismatch", "connector_runtime_busy",
        "connector_official_runtime_unavailable", "connector_codex_not_authenticated"}) {
    CodexRuntimeCalls codex;
    codex.check_session_and_status = [&](std::string_view) -> Status { return fail(answer); };
    EXPECT_EQ(code(connector_preflight("codex_subscription", "gpt-5.6-sol", codex)), answer);
  }
}

// If the store cannot read, the result is credential_store_unavailable, not a missing key. An
// empty catalogue makes every model unreviewed, even for the forbidden kind "fake_local".
TEST(ConnectorPreflight, StoreFailureAndBrokenManifest) {
  fixture::ConnectorEnvironment env;
  env.set_key("sk-live");
  env.store().fail_all(platform::MemoryCredentialBackend::Op::read_text);
  EXPECT_EQ(code(connector_preflight("openai_api", "gpt-5.6-sol", {})), "credential_store_unavailable");
  env.store().clear_faults();
  shell::reset_contract_manifest_for_testing(std::string("[]"));
  EXPECT_EQ(code(connector_preflight("openai_api", "gpt-5.6-sol", {})), "connector_model_not_reviewed");
  EXPECT_EQ(code(connector_preflight("fake_local", "gpt-5.6-sol", {})), "connector_model_not_reviewed");
}

// While a customer turn holds its permit, preflight blocks until it can take both permits, and
// meanwhile new turns are refused.
TEST(ConnectorPreflight, WaitsForARunningCustomerTurn) {
  fixture::ConnectorEnvironment env;
  env.set_key("sk-live");
  auto turn = try_acquire_turn_permit();
  ASSERT_TRUE(turn);
  std::atomic<bool> done = false;
  std::thread preflight([&] {
    EXPECT_EQ(code(connector_preflight("openai_api", "gpt-5.6-sol", {})), "ok");
    done = true;
  });
  while (connector_semaphore().waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(done) << "it waits for both permits";
  EXPECT_FALSE(try_acquire_turn_permit()) << "and a new turn is refused meanwhile";
  // Releasing the turn permit lets the waiting preflight take both permits and finish.
  turn.reset();
  preflight.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(connector_semaphore().available(), 2u);
}

}  // namespace
}  // namespace norva::connectors
