// The customer-turn commands in process: journal steps around the provider call, what
// each failure leaves behind, and the connector semaphore.
#include "customer_turn/turn_commands.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "customer_journal/journal_states.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/typed_canonical.hpp"
#include "customer_turn/turn_server_fixture.hpp"
#include "platform/files_testing.hpp"
#include "support/folder_faults.hpp"

namespace norva::customer::testing {
namespace {

using namespace std::chrono_literals;
using fixture::valid_turn;

class TurnCommands : public TurnServerTest {
 protected:
  static std::string state_of(const Json& turn, const std::string& kind = "openai_api") {
    auto entry = open_customer_journal(kind, turn);
    if (!entry) return entry.error().str();
    auto state = journal_entry_state(*entry);
    if (!state) return state.error().str();
    const char* names[] = {"FRESH", "STARTED", "COMPLETED", "RETIRED"};
    return names[static_cast<int>(state->kind)];
  }
};

TEST_F(TurnCommands, RoadOfOneTurn) {
  const Json turn = valid_turn();
  EXPECT_EQ(validate_customer_turn_command("openai_api", turn), Json(nullptr));
  EXPECT_EQ(*assert_customer_turn_absent("openai_api", turn), Json(nullptr));
  EXPECT_EQ(*recover_customer_turn("openai_api", turn), Json(nullptr));
  EXPECT_EQ(*customer_turn_retirement("openai_api", turn), Json(nullptr));
  EXPECT_EQ(*prepare_customer_turn("openai_api", turn), Json(nullptr));
  EXPECT_TRUE(server_->requests().empty()) << "prepare sends nothing";

  auto first = invoke_customer_turn("openai_api", turn);
  ASSERT_TRUE(first) << first.error().str();
  EXPECT_EQ((*first)["input_tokens"], 321);
  EXPECT_EQ(json::write_compact(*first).substr(0, 11), R"({"content":)");
  EXPECT_EQ(state_of(turn), "COMPLETED");

  // Recorded: the same reply again without a provider call, from every command.
  server_->plan(ok_plan(responses_reply("gpt-5.6-sol", R"({"input_tokens":9,"output_tokens":9})")));
  EXPECT_EQ(json::write_compact(*invoke_customer_turn("openai_api", turn)), json::write_compact(*first));
  EXPECT_EQ(json::write_compact(*recover_customer_turn("openai_api", turn)), json::write_compact(*first));
  EXPECT_EQ(*prepare_customer_turn("openai_api", turn), Json(nullptr));
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(code_of(assert_customer_turn_absent("openai_api", turn)), "connector_provider_response_recorded");

  const std::string checksum = *response_checksum((*first)["content"]);
  EXPECT_EQ(code_of(retire_customer_turn("openai_api", turn, std::string(64, 'f'))),
            "connector_delivery_checksum_mismatch");
  EXPECT_EQ(state_of(turn), "COMPLETED");
  auto retired = retire_customer_turn("openai_api", turn, checksum);
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, Json({{"response_checksum_sha256", checksum}}));
  EXPECT_EQ(*customer_turn_retirement("openai_api", turn), *retired);
  EXPECT_EQ(*retire_customer_turn("openai_api", turn, std::nullopt), *retired);
  for (auto* command :
       {&invoke_customer_turn, &recover_customer_turn, &prepare_customer_turn, &assert_customer_turn_absent}) {
    EXPECT_EQ(code_of((*command)("openai_api", turn)), "connector_turn_retired");
  }
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(TurnCommands, FailuresAfterTheStartLeaveTheTurnUncertain) {
  struct Case {
    const char* name;
    std::function<void(TurnCommands&)> arrange;
    const char* expected;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"key deleted after prepare", [](TurnCommands& t) { t.delete_key(); }, "connector_credential_missing", 0},
      {"key of blanks", [](TurnCommands& t) { t.set_key(" \t\xc2\xa0"); }, "connector_credential_missing", 0},
      {"key with a line feed", [](TurnCommands& t) { t.set_key("sk-key\n"); }, "connector_credential_invalid", 0},
      {"provider 500",
       [](TurnCommands& t) {
         Json p = ok_plan("{}");
         p["status"] = 500;
         t.server_->plan(p);
       },
       "connector_provider_http_500", 1},
      {"wrong model", [](TurnCommands& t) { t.server_->plan(ok_plan(responses_reply("gpt-6-astra"))); },
       "connector_wrong_model_revision", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    set_key(kKey);
    server_->plan(ok_plan(responses_reply()));
    server_->clear_requests();
    const Json turn = valid_turn(++n);
    ASSERT_EQ(code_of(prepare_customer_turn("openai_api", turn)), "ok") << c.name;
    c.arrange(*this);
    EXPECT_EQ(code_of(invoke_customer_turn("openai_api", turn)), c.expected) << c.name;
    EXPECT_EQ(state_of(turn), "STARTED") << c.name;
    set_key(kKey);
    server_->plan(ok_plan(responses_reply()));
    EXPECT_EQ(code_of(invoke_customer_turn("openai_api", turn)), "connector_provider_outcome_uncertain") << c.name;
    EXPECT_EQ(code_of(recover_customer_turn("openai_api", turn)), "connector_provider_outcome_uncertain") << c.name;
    EXPECT_EQ(code_of(prepare_customer_turn("openai_api", turn)), "connector_provider_outcome_uncertain") << c.name;
    EXPECT_EQ(server_->requests().size(), c.requests) << c.name;
    EXPECT_EQ(code_of(retire_customer_turn("openai_api", turn, std::string(64, 'a'))),
              "connector_delivery_checksum_mismatch");
    EXPECT_EQ(*retire_customer_turn("openai_api", turn, std::nullopt), Json({{"response_checksum_sha256", nullptr}}));
  }
}

// A turn whose provider call still runs in this process (the page that asked for it may
// have been loaded again meanwhile) is not uncertain: every query of it says the call is
// under way, and once the reply is in, it is handed out from the journal without a second
// provider call. A call that then fails leaves the turn uncertain as before.
TEST_F(TurnCommands, ATurnWhoseCallStillRunsIsWaitedForNotUncertain) {
  struct Case {
    const char* name;
    int status;
    const char* invoked;    // the running invoke's own answer
    const char* recovered;  // recover_customer_turn's once it has ended
  };
  const Case cases[] = {
      {"reply arrives", 200, "ok", "ok"},
      {"call fails", 500, "connector_provider_http_500", "connector_provider_outcome_uncertain"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string gate = "running-turn-" + std::to_string(++n);
    Json plan = ok_plan(c.status == 200 ? responses_reply() : "{}");
    plan["status"] = c.status;
    plan["hold"] = gate;
    server_->plan(plan);
    server_->clear_requests();
    const Json turn = valid_turn(n);
    auto running = std::async(std::launch::async, [&] { return invoke_customer_turn("openai_api", turn); });
    ASSERT_TRUE(server_->wait_for_requests(1, 10s)) << c.name;

    EXPECT_EQ(state_of(turn), "STARTED") << c.name;
    EXPECT_EQ(code_of(recover_customer_turn("openai_api", turn)), "connector_provider_call_in_progress") << c.name;
    EXPECT_EQ(code_of(assert_customer_turn_absent("openai_api", turn)), "connector_provider_call_in_progress")
        << c.name;
    EXPECT_EQ(code_of(prepare_customer_turn("openai_api", turn)), "connector_provider_call_in_progress") << c.name;
    EXPECT_EQ(code_of(invoke_customer_turn("openai_api", turn)), "connector_provider_call_in_progress") << c.name;
    EXPECT_EQ(*customer_turn_retirement("openai_api", turn), Json(nullptr)) << c.name;
    // Another turn of the same scope is not held up by it.
    EXPECT_EQ(code_of(recover_customer_turn("openai_api", valid_turn(n + 100))), "ok") << c.name;

    server_->release(gate);
    auto invoked = running.get();
    EXPECT_EQ(code_of(invoked), c.invoked) << c.name;
    auto recovered = recover_customer_turn("openai_api", turn);
    EXPECT_EQ(code_of(recovered), c.recovered) << c.name;
    if (invoked && recovered) {
      EXPECT_EQ(*recovered, *invoked) << c.name;
    }
    EXPECT_EQ(server_->requests().size(), 1u) << c.name << ": the provider asked once";
  }
}

TEST_F(TurnCommands, DeepestAcceptedReplyReadsBackFromTheJournal) {
  // The reply is journaled two levels down (provider reply, journal record), so the
  // deepest reply accepted must still read back whole; one level more is refused
  // before the provider step ends, never after the reply was recorded.
  auto nested = [](int levels) {
    std::string inner = "1";
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"model":"gpt-5.6-sol","usage":{"input_tokens":1,"output_tokens":1},"output":)" + inner + "}";
  };
  server_->plan(ok_plan(nested(json::kMaxDepth - 2)));
  auto deep = invoke_customer_turn("openai_api", valid_turn(1));
  ASSERT_TRUE(deep) << deep.error().str();
  EXPECT_EQ(*recover_customer_turn("openai_api", valid_turn(1)), *deep);
  server_->plan(ok_plan(nested(json::kMaxDepth - 1)));
  EXPECT_EQ(code_of(invoke_customer_turn("openai_api", valid_turn(2))), "connector_provider_response_invalid");
}

TEST_F(TurnCommands, RefusalsBeforeTheJournalIsTouched) {
  Json turn = valid_turn();
  EXPECT_EQ(code_of(invoke_customer_turn("fake_local", turn)), "connector_interactive_runtime_unavailable");
  EXPECT_EQ(code_of(retire_customer_turn("OPENAI_API", turn, std::nullopt)),
            "connector_interactive_runtime_unavailable");
  turn["phase"] = "later";
  EXPECT_EQ(code_of(recover_customer_turn("openai_api", turn)), "connector_turn_contract_invalid");
  EXPECT_FALSE(std::filesystem::exists(*journal_root()));
  delete_key();
  EXPECT_EQ(code_of(prepare_customer_turn("openai_api", valid_turn())), "connector_credential_missing");
  EXPECT_EQ(state_of(valid_turn()), "FRESH");
}

TEST_F(TurnCommands, ChangedTurnUnderTheSameKeysIsABindingMismatch) {
  const Json turn = valid_turn();
  ASSERT_TRUE(invoke_customer_turn("openai_api", turn));
  Json changed = turn;
  changed["body"]["max_output_tokens"] = 999;
  for (auto* command : {&invoke_customer_turn, &recover_customer_turn, &prepare_customer_turn,
                        &assert_customer_turn_absent, &customer_turn_retirement}) {
    EXPECT_EQ(code_of((*command)("openai_api", changed)), "connector_journal_binding_mismatch");
  }
  EXPECT_EQ(code_of(retire_customer_turn("openai_api", changed, std::nullopt)), "connector_journal_binding_mismatch");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(TurnCommands, TwoInFlightAThirdIsBusyAndAWaitingConnectorBlocksNewcomers) {
  Json plan = ok_plan(responses_reply());
  plan["stall_before_head"] = 2;
  server_->plan(plan);
  auto a = std::async(std::launch::async, [] { return invoke_customer_turn("openai_api", valid_turn(1)); });
  auto b = std::async(std::launch::async, [] { return invoke_customer_turn("openai_api", valid_turn(2)); });
  // Both requests reach the server while it holds its replies.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(code_of(recover_customer_turn("openai_api", valid_turn(3))), "connector_runtime_busy");
  EXPECT_EQ(code_of(invoke_customer_turn("openai_api", valid_turn(3))), "connector_runtime_busy");
  // validate takes no permit.
  EXPECT_EQ(code_of(validate_customer_turn_command("openai_api", valid_turn(3))), "ok");
  EXPECT_EQ(code_of(a.get()), "ok");
  EXPECT_EQ(code_of(b.get()), "ok");

  // A connector command waiting for both permits: newcomers are refused until it ran.
  auto held = connectors::try_acquire_turn_permit();
  ASSERT_TRUE(held);
  std::promise<void> got;
  std::thread waiter([&] {
    auto both = connectors::acquire_connector_permit();
    got.set_value();
  });
  while (connectors::connector_semaphore().waiting() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(connectors::connector_semaphore().available(), 1u);
  EXPECT_EQ(code_of(recover_customer_turn("openai_api", valid_turn(1))), "connector_runtime_busy");
  held.reset();
  got.get_future().wait();
  waiter.join();
  EXPECT_EQ(code_of(recover_customer_turn("openai_api", valid_turn(1))), "ok");
}

// The journal flushes the program's own folders only: a folder above the data folder
// that may be entered but not listed (as a 0711 /home by its users), or that lies on a
// file system that cannot flush a folder, stops no turn.
TEST_F(TurnCommands, FoldersAboveTheDataFolderStopNoTurn) {
  int n = 0;
  for (const bool unflushable : {false, true}) {
    SCOPED_TRACE(unflushable ? "cannot be flushed" : "cannot be listed");
    files::testing::ScopedSystemCalls faults(test::FolderFaults::calls());
    (unflushable ? test::FolderFaults::unflushable : test::FolderFaults::unlistable) =
        std::filesystem::canonical(dir.path());
    // The user's data folder is there, as on every desktop; the program's own folders
    // are made by the first turn.
    std::filesystem::create_directories(dir.path() / "data");
    const Json turn = valid_turn(++n);
    EXPECT_EQ(code_of(assert_customer_turn_absent("openai_api", turn)), "ok");
    EXPECT_EQ(code_of(prepare_customer_turn("openai_api", turn)), "ok");
    auto reply = invoke_customer_turn("openai_api", turn);
    ASSERT_TRUE(reply) << reply.error().str();
    auto recovered = recover_customer_turn("openai_api", turn);
    ASSERT_TRUE(recovered) << recovered.error().str();
    EXPECT_EQ(json::write_compact(*recovered), json::write_compact(*reply));
    EXPECT_EQ(code_of(assert_customer_turn_absent("openai_api", turn)), "connector_provider_response_recorded");
  }
}

}  // namespace
}  // namespace norva::customer::testing
