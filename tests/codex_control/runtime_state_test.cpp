/*
 * Tests for choosing and checking Codex sessions held in a CodexRuntimeState. Selection keeps a
 * registry of invocation entries, each pointing to a shared CodexSession, and returns the chosen
 * session with a close list of entries it displaced. The state's case id and runtime binding are
 * also updated. Lookups and binding checks all refuse while cleanup is unconfirmed, and they
 * compare a turn's identifying fields against what the registry holds. Session-level checks run in
 * a fixed order, and each session accepts at most 128 distinct prepared invocation ids.
 */
#include "codex_control/runtime_state.hpp"

#include <map>

#include <gtest/gtest.h>

namespace norva::codex {
namespace {

// Builds a turn with every field a text; only invocation, role, case and tenant vary between
// tests.
Json turn(const std::string& invocation, const std::string& role, const std::string& case_id = "case-1",
          const std::string& tenant = "tenant-1") {
  return Json{{"tenant_id", tenant},
              {"user_id", "user-1"},
              {"device_id", "device-1"},
              {"execution_session_id", "exec-1"},
              {"requested_model_identifier", "gpt-5.6-sol"},
              {"funding_source", "customer_subscription"},
              {"case_id", case_id},
              {"invocation_id", invocation},
              {"role", role}};
}

struct Step {
  Json turn;
  std::string error;                      // empty: success
  std::vector<std::string> registry;      // invocation ids afterwards
  std::vector<std::string> closed;        // invocation ids of the close list
  bool same_session_as_before = false;    // the turn's invocation got its old session
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

TEST(SelectCodexSession, Scenarios) {
  // Three turns that selection must refuse: a different model on the same case, a numeric case_id,
  // and a turn without a role.
  Json other_model = turn("C", "reviewer");
  other_model["requested_model_identifier"] = "gpt-5.6-other";
  Json case_number = turn("C", "owner");
  case_number["case_id"] = 7;
  Json role_missing = turn("C", "owner");
  role_missing.erase("role");

  // As the rows show, the registry keeps at most one owner and one other-role entry. A new
  // non-owner replaces the old non-owner, a new owner replaces the owner, and a new case replaces
  // everything. Each displaced entry appears in the close list.
  const Scenario scenarios[] = {
      {"first owner", {{turn("A", "owner"), "", {"A"}, {}}}},
      {"same turn twice", {{turn("A", "owner"), "", {"A"}, {}}, {turn("A", "owner"), "", {"A"}, {}, true}}},
      {"same invocation, other role",
       {{turn("A", "owner"), "", {"A"}, {}}, {turn("A", "preparer"), "connector_codex_session_binding_mismatch", {"A"}, {}}}},
      {"other class replaced",
       {{turn("A", "owner"), "", {"A"}, {}},
        {turn("B", "preparer"), "", {"A", "B"}, {}},
        {turn("C", "reviewer"), "", {"A", "C"}, {"B"}}}},
      {"owner replaced", {{turn("A", "owner"), "", {"A"}, {}}, {turn("D", "owner"), "", {"D"}, {"A"}}}},
      {"case change sets all aside",
       {{turn("A", "owner"), "", {"A"}, {}},
        {turn("B", "preparer"), "", {"A", "B"}, {}},
        {turn("E", "owner", "case-2", "tenant-2"), "", {"E"}, {"A", "B"}}}},
      {"binding mismatch on the same case",
       {{turn("A", "owner"), "", {"A"}, {}},
        {turn("B", "preparer", "case-1", "tenant-2"), "connector_codex_session_binding_mismatch", {"A"}, {}},
        {other_model, "connector_codex_session_binding_mismatch", {"A"}, {}}}},
      {"not texts",
       {{case_number, "connector_codex_control_invalid", {}, {}},
        {role_missing, "connector_codex_control_invalid", {}, {}},
        {Json("not an object"), "connector_codex_control_invalid", {}, {}}}},
  };

  for (const auto& scenario : scenarios) {
    CodexRuntimeState state;
    // names turns session pointers from close lists back into invocation ids; sessions keeps the
    // last pointer per id for the same_session_as_before check.
    std::map<const CodexSession*, std::string> names;
    std::map<std::string, const CodexSession*> sessions;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const auto& step = scenario.steps[i];
      SCOPED_TRACE(scenario.name + " step " + std::to_string(i));
      // The registry is compared after every step, failures included, which shows that a refused
      // turn leaves it unchanged.
      auto selected = select_codex_session(state, step.turn);
      if (!step.error.empty()) {
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), step.error);
      } else {
        ASSERT_TRUE(selected) << selected.error().str();
        const std::string id = step.turn["invocation_id"];
        if (step.same_session_as_before) {
          EXPECT_EQ(selected->session.get(), sessions[id]);
        }
        sessions[id] = selected->session.get();
        names[selected->session.get()] = id;
        std::vector<std::string> closed;
        for (const auto& s : selected->close_list) closed.push_back(names[s.get()]);
        EXPECT_EQ(closed, step.closed);
        // After a successful selection the state's case_id is the turn's case.
        EXPECT_EQ(state.case_id, step.turn["case_id"].get<std::string>());
      }
      std::vector<std::string> registry;
      for (const auto& e : state.registry) registry.push_back(e.invocation_id);
      EXPECT_EQ(registry, step.registry);
    }
  }
}

TEST(SelectCodexSession, CaseChangeReplacesTheRuntimeBinding) {
  CodexRuntimeState state;
  ASSERT_TRUE(select_codex_session(state, turn("A", "owner")));
  // The runtime binding uses the builder's short keys ("tenant"), and a case change rebuilds it
  // from the new turn.
  EXPECT_EQ((*state.runtime_binding)["tenant"], "tenant-1");
  ASSERT_TRUE(select_codex_session(state, turn("E", "owner", "case-2", "tenant-2")));
  EXPECT_EQ((*state.runtime_binding)["tenant"], "tenant-2");
  EXPECT_EQ(state.case_id, "case-2");
}

TEST(SelectCodexSession, CapacityOfTwo) {
  // Only reachable with a registry that selection itself would never build.
  CodexRuntimeState state;
  ASSERT_TRUE(select_codex_session(state, turn("A", "owner")));
  ASSERT_TRUE(select_codex_session(state, turn("B", "preparer")));
  // A third entry is pushed by hand, so the next selection finds the registry over its two-entry
  // limit and fails with kRuntimeCapacity.
  state.registry.push_back(CodexSessionEntry{"X", "preparer", std::make_shared<CodexSession>()});
  EXPECT_EQ(select_codex_session(state, turn("C", "owner")).error(), kRuntimeCapacity);
}

// With cleanup_unconfirmed set, selection, lookup and both binding checks fail with
// kCleanupUnconfirmed. remove_session_entry still works and empties the registry.
TEST(RuntimeChecks, CleanupUnconfirmedRefusesEverythingButBuildersAndRemoval) {
  CodexRuntimeState state;
  ASSERT_TRUE(select_codex_session(state, turn("A", "owner")));
  state.cleanup_unconfirmed = true;
  EXPECT_EQ(select_codex_session(state, turn("A", "owner")).error(), kCleanupUnconfirmed);
  EXPECT_EQ(find_prepared_session(state, turn("A", "owner")).error(), kCleanupUnconfirmed);
  EXPECT_EQ(check_runtime_binding(state, turn("A", "owner")).error(), kCleanupUnconfirmed);
  EXPECT_EQ(check_session_model_binding(state, "gpt-5.6-sol").error(), kCleanupUnconfirmed);
  remove_session_entry(state, "A");
  EXPECT_TRUE(state.registry.empty());
}

TEST(RuntimeChecks, FindPreparedAndModelBinding) {
  CodexRuntimeState state;
  // With no sessions the model check answers false rather than failing.
  EXPECT_EQ(check_session_model_binding(state, "anything").value(), false);
  EXPECT_EQ(find_prepared_session(state, turn("A", "owner")).error(), kInvocationNotPrepared);
  auto a = select_codex_session(state, turn("A", "owner"));
  ASSERT_TRUE(a);
  EXPECT_EQ(find_prepared_session(state, turn("A", "reviewer")).value(), a->session);  // role not compared
  // Invocation ids are matched exactly, so "a" does not find "A".
  EXPECT_EQ(find_prepared_session(state, turn("a", "owner")).error(), kInvocationNotPrepared);
  Json no_id = turn("A", "owner");
  no_id["invocation_id"] = nullptr;
  // A null invocation_id is invalid input rather than "not prepared".
  EXPECT_EQ(find_prepared_session(state, no_id).error(), kControlInvalid);
  EXPECT_EQ(find_prepared_session(state, turn("A", "owner", "case-1", "tenant-9")).error(), kBindingMismatch);
  EXPECT_EQ(check_session_model_binding(state, "gpt-5.6-sol").value(), true);
  // The model must match in full; a prefix is a binding mismatch. Removing an unknown id changes
  // nothing.
  EXPECT_EQ(check_session_model_binding(state, "gpt-5.6-so").error(), kBindingMismatch);
  remove_session_entry(state, "nobody");
  EXPECT_EQ(state.registry.size(), 1u);
}

// Both builders rename the six binding fields to short keys and copy values as they are, so the
// numeric user_id stays 42. A missing field becomes null, and case, invocation and role are left
// out.
TEST(RuntimeChecks, BindingBuilderCopiesValuesAndNullsMissingOnes) {
  Json t = turn("A", "owner");
  t.erase("funding_source");
  t["user_id"] = 42;
  const Json expected = {{"tenant", "tenant-1"}, {"user", 42},           {"device", "device-1"},
                         {"session", "exec-1"},  {"model", "gpt-5.6-sol"}, {"funding", nullptr}};
  EXPECT_EQ(codex_request_binding(t), expected);
  EXPECT_EQ(codex_runtime_binding(t), expected);
}

// Each row lets the earlier checks pass and makes the next one fail, which pins the order:
// cleanup, closed, turn contract, then binding. A session without a binding passes.
TEST(SessionBinding, ChecksInOrder) {
  const auto contract_ok = [](const Json&) -> Status { return {}; };
  const auto contract_bad = [](const Json&) -> Status { return fail("connector_turn_contract_invalid"); };
  struct Case {
    bool unconfirmed, closed;
    bool contract_passes;
    std::optional<Json> binding;
    std::string expected;
  };
  const Json mine = codex_request_binding(turn("A", "owner"));
  const Json theirs = codex_request_binding(turn("A", "owner", "case-1", "tenant-2"));
  const Case cases[] = {
      {true, true, false, theirs, "connector_codex_cleanup_unconfirmed"},
      {false, true, false, theirs, "connector_codex_control_closed"},
      {false, false, false, theirs, "connector_turn_contract_invalid"},
      {false, false, true, theirs, "connector_codex_session_binding_mismatch"},
      {false, false, true, mine, ""},
      {false, false, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    CodexSession session;
    session.cleanup_unconfirmed = c.unconfirmed;
    session.closed = c.closed;
    session.binding = c.binding;
    // One branch is wrapped in TurnContractCheck so both branches of the conditional have the same
    // type.
    auto status = check_codex_session_binding(session, turn("A", "owner"),
                                              c.contract_passes ? TurnContractCheck(contract_ok) : contract_bad);
    if (c.expected.empty()) {
      EXPECT_TRUE(status) << status.error().str();
    } else {
      EXPECT_EQ(status.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace norva::codex

namespace norva::codex {
namespace {

// A session holds at most 128 distinct prepared invocation ids.
TEST(PreparedInvocations, HoldAtMost128AndNoDuplicates) {
  CodexSession session;
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(check_prepared_capacity(session, "id-" + std::to_string(i)));
    note_prepared_invocation(session, "id-" + std::to_string(i));
  }
  // Noting an id that is already held does not add a second copy.
  note_prepared_invocation(session, "id-5");
  EXPECT_EQ(session.prepared_invocation_ids.size(), 128u);
  // At capacity an id already held still passes the check, while a new one fails with
  // kRuntimeCapacity.
  EXPECT_TRUE(check_prepared_capacity(session, "id-127"));  // prepared again
  EXPECT_EQ(check_prepared_capacity(session, "id-128").error(), kRuntimeCapacity);
}

}  // namespace
}  // namespace norva::codex
