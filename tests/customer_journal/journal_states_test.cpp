// Journal states: every operation in every state, overlapping completions, and
// retirement with its clean-up.
#include "customer_journal/journal_states.hpp"

#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "customer_journal/journal_fixture.hpp"
#include "customer_journal/typed_canonical.hpp"

namespace norva::customer::testing {
namespace {

namespace fs = std::filesystem;
using fixture::valid_turn;
using Kind = JournalEntryState::Kind;

// Wraps content in a reply with 10 input and 5 output tokens. The recover row reads the 10 back to
// show that a reply was returned.
Json reply_with(const Json& content) {
  return Json{{"content", content},
              {"input_tokens", 10},
              {"output_tokens", 5},
              {"served_provider_model_revision", nullptr},
              {"provider_reported_model_identifier", "gpt-5.6-sol"},
              {"cost_known", false},
              {"estimated_customer_cost", nullptr},
              {"currency", nullptr}};
}

// kReply and kOtherReply differ only in n: the integer 1 against the floating 1.0. The journal
// treats them as different replies, and the conflict cases rely on that.
const Json kReply = reply_with(Json{{"output", Json::array()}, {"model", "gpt-5.6-sol"}, {"n", 1}});
const Json kOtherReply = reply_with(Json{{"output", Json::array()}, {"model", "gpt-5.6-sol"}, {"n", 1.0}});

// The checksum of kReply's content, which a retirement must match once that reply is recorded.
std::string checksum_of_reply() { return *response_checksum(kReply["content"]); }

// One starting state per column of the expected table, in the same order.
enum class Start { fresh, started, completed, retired_null, retired_checksum };

// retired_null retires a fresh entry with no checksum and never starts it. retired_checksum passes
// through started and completed, then retires with the reply's checksum.
void bring(const CustomerJournalEntry& e, Start s) {
  if (s == Start::fresh) return;
  if (s == Start::retired_null) {
    ASSERT_TRUE(retire_turn(e, std::nullopt));
    return;
  }
  ASSERT_TRUE(mark_turn_started(e));
  if (s == Start::started) return;
  ASSERT_TRUE(mark_turn_completed(e, kReply));
  if (s == Start::retired_checksum) {
    ASSERT_TRUE(retire_turn(e, checksum_of_reply()));
  }
}

// Renders a state, or the error code when reading fails, so a state and a refusal compare as one
// string.
std::string describe(const Result<JournalEntryState>& s) {
  if (!s) return s.error().str();
  switch (s->kind) {
    case Kind::fresh:
      return "FRESH";
    case Kind::started:
      return "STARTED";
    case Kind::completed:
      return "COMPLETED";
    case Kind::retired:
      return s->checksum ? "RETIRED " + *s->checksum : "RETIRED null";
  }
  return "?";
}

// Runs every operation from every starting state. Each cell gets its own turn, so no cell sees
// another cell's files.
TEST_F(JournalTest, OperationsByState) {
  const std::string c = checksum_of_reply();
  // Well-formed lower-case hex of 64 characters that is not c, so its refusal is a mismatch rather
  // than a format error.
  const std::string other_checksum(64, 'e');
  using Op = std::function<std::string(const CustomerJournalEntry&)>;
  auto status = [](const Status& s) { return s ? std::string("ok") : s.error().str(); };
  auto retirement = [](const Result<Retirement>& r) {
    if (!r) return r.error().str();
    return r->response_checksum_sha256 ? *r->response_checksum_sha256 : std::string("null");
  };
  struct Row {
    const char* op_name;
    Op op;
    // FRESH, STARTED, COMPLETED, RETIRED(null), RETIRED(c)
    std::array<std::string, 5> expected;
  };
  const std::string uncertain = "connector_provider_outcome_uncertain";
  const std::string conflict = "connector_journal_conflict";
  const std::string retired = "connector_turn_retired";
  const std::string mismatch = "connector_delivery_checksum_mismatch";
  // In these rows, completing again with the same reply is accepted, and retiring a completed
  // entry without a checksum returns the recorded checksum. An upper-case checksum is invalid in
  // every state, even where its lower-case form would match.
  const std::vector<Row> rows = {
      {"state",
       [](auto& e) { return describe(journal_entry_state(e)); },
       {"FRESH", "STARTED", "COMPLETED", "RETIRED null", "RETIRED " + c}},
      {"ensure fresh",
       [&](auto& e) { return status(ensure_turn_fresh(e)); },
       {"ok", uncertain, "connector_provider_response_recorded", retired, retired}},
      {"recover",
       [](auto& e) {
         auto r = recover_turn_reply(e);
         if (!r) return r.error().str();
         // recover yields a result holding an optional reply; "none" means no reply is recorded
         // yet.
         return *r ? std::string("reply ") + std::to_string((*r)->input_tokens) : std::string("none");
       },
       {"none", uncertain, "reply 10", retired, retired}},
      {"mark started",
       [&](auto& e) { return status(mark_turn_started(e)); },
       {"ok", uncertain, uncertain, uncertain, uncertain}},
      {"complete with the same reply",
       [&](auto& e) { return status(mark_turn_completed(e, kReply)); },
       {conflict, "ok", "ok", conflict, conflict}},
      {"complete with another reply (1.0 is not 1)",
       [&](auto& e) { return status(mark_turn_completed(e, kOtherReply)); },
       {conflict, "ok", conflict, conflict, conflict}},
      {"complete with an array",
       [&](auto& e) { return status(mark_turn_completed(e, Json::array())); },
       {"connector_journal_invalid", "connector_journal_invalid", "connector_journal_invalid",
        "connector_journal_invalid", "connector_journal_invalid"}},
      {"retire without checksum",
       [&](auto& e) { return retirement(retire_turn(e, std::nullopt)); },
       {"null", "null", c, "null", c}},
      {"retire with c", [&](auto& e) { return retirement(retire_turn(e, c)); }, {mismatch, mismatch, c, mismatch, c}},
      {"retire with another checksum",
       [&](auto& e) { return retirement(retire_turn(e, other_checksum)); },
       {mismatch, mismatch, mismatch, mismatch, mismatch}},
      {"retire with c in upper case",
       [&](auto& e) {
         std::string upper = c;
         // The cast to unsigned char keeps toupper defined for bytes above 127.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return retirement(retire_turn(e, upper));
       },
       {"connector_journal_invalid", "connector_journal_invalid", "connector_journal_invalid",
        "connector_journal_invalid", "connector_journal_invalid"}},
  };
  const Start starts[] = {Start::fresh, Start::started, Start::completed, Start::retired_null, Start::retired_checksum};
  int n = 0;
  for (const auto& row : rows) {
    for (std::size_t s = 0; s < 5; ++s) {
      // ++n gives each cell a new turn number, and so a fresh entry.
      auto e = open(valid_turn(++n));
      bring(e, starts[s]);
      const auto before = describe(journal_entry_state(e));
      EXPECT_EQ(row.op(e), row.expected[s]) << row.op_name << " in state " << s;
      // A refused operation leaves the state as it was.
      const std::string result = row.expected[s];
      // The successful results are "ok", "null" or c. Anything else is a refusal, after which the
      // state read must equal the state read before the operation.
      if (result != "ok" && result != "null" && result != c) {
        EXPECT_EQ(describe(journal_entry_state(e)), before) << row.op_name << " in state " << s;
      }
    }
  }
}

// A completed record with no started record is an invalid journal, both for the state read and for
// recovery.
TEST_F(JournalTest, CompletedWithoutStartedAndBadRetiredRecords) {
  auto e = open(valid_turn(1));
  ASSERT_TRUE(write_journal_phase(e, kPhaseCompleted, kReply));
  EXPECT_EQ(describe(journal_entry_state(e)), "connector_journal_invalid");
  EXPECT_EQ(code_of(recover_turn_reply(e)), "connector_journal_invalid");

  for (const Json& bad :
       {Json{{"response_checksum_sha256", nullptr}, {"x", 1}}, Json{{"response_checksum_sha256", std::string(64, 'A')}},
        Json{{"response_checksum_sha256", std::string(63, 'a')}}, Json(nullptr)}) {
    // The four records dump to different sizes, so each one gets its own turn and entry.
    auto r = open(valid_turn(2 + static_cast<int>(bad.dump().size())));
    ASSERT_TRUE(write_journal_phase(r, kPhaseRetired, bad));
    EXPECT_EQ(describe(journal_entry_state(r)), "connector_journal_invalid") << bad;
    EXPECT_EQ(code_of(ensure_turn_fresh(r)), "connector_journal_invalid") << bad;
  }
}

TEST_F(JournalTest, TwoThreadsCompletingAtOnce) {
  // Twenty rounds alternate: even rounds race two identical completions, odd rounds race two
  // different ones. The latch releases both threads together.
  for (int round = 0; round < 20; ++round) {
    auto e = open(valid_turn(100 + round));
    ASSERT_TRUE(mark_turn_started(e));
    const bool same = round % 2 == 0;
    std::latch go(2);
    Status a, b;
    std::thread ta([&] {
      go.arrive_and_wait();
      a = mark_turn_completed(e, kReply);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = mark_turn_completed(e, same ? kReply : kOtherReply);
    });
    ta.join();
    // Joining both threads before reading a and b makes the threads' assignments visible here.
    tb.join();
    auto state = journal_entry_state(e);
    ASSERT_TRUE(state) << state.error().str();
    ASSERT_EQ(state->kind, Kind::completed);
    if (same) {
      // Identical completions both succeed, whichever one lands first.
      EXPECT_TRUE(a && b) << (a ? "" : a.error().str()) << (b ? "" : b.error().str());
    } else {
      // One reply is recorded; the other writer learns of the conflict.
      EXPECT_NE(static_cast<bool>(a), static_cast<bool>(b));
      const Status& lost = a ? b : a;
      EXPECT_EQ(lost.error().str(), "connector_journal_conflict");
      // The recorded reply must be the winner's: kReply when a succeeded, otherwise kOtherReply.
      EXPECT_TRUE(journal_records_equal(*state, JournalEntryState{Kind::completed, a ? kReply : kOtherReply, {}}));
    }
  }
}

TEST_F(JournalTest, RetirementCleansUpAndFinishesAfterAFailedDelete) {
  auto e = open(valid_turn(1));
  // neighbour is a second completed entry whose phase files must survive e's retirement.
  auto neighbour = open(valid_turn(2));
  bring(e, Start::completed);
  bring(neighbour, Start::completed);
  const auto folder = e.scope_folder;
  const std::string id = e.entry_id;
  // Leftover temporary files in both naming forms: dotted with a 32-hex token, and plain
  // id.phase.tmp.
  test::write_file(folder / ("." + id + ".started.0123456789abcdef0123456789abcdef.tmp"), "x");
  test::write_file(folder / (id + ".completed.tmp"), "x");
  test::write_file(folder / ("." + id + ".retired.0123456789abcdef0123456789abcdef.tmp"), "x");
  // A folder under a temporary name cannot be unlinked: the clean-up stops there.
  const auto stuck = folder / ("." + id + ".completed.ffffffffffffffffffffffffffffffff.tmp");
  fs::create_directory(stuck);

  const std::string c = checksum_of_reply();
  // The retired record is already in place when the clean-up fails. So the call reports io_failed,
  // while the state reads as retired with c and recovery is refused.
  EXPECT_EQ(code_of(retire_turn(e, c)), "connector_journal_io_failed");
  EXPECT_EQ(describe(journal_entry_state(e)), "RETIRED " + c);
  EXPECT_EQ(code_of(recover_turn_reply(e)), "connector_turn_retired");

  fs::remove(stuck);
  // A second retirement, even without a checksum, finishes the clean-up and returns the checksum
  // stored by the first.
  auto again = retire_turn(e, std::nullopt);
  ASSERT_TRUE(again) << again.error().str();
  EXPECT_EQ(again->response_checksum_sha256, c);
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(folder)) {
    const auto name = item.path().filename().string();
    if (name.starts_with(id) || name.starts_with("." + id)) left.insert(name);
  }
  // Only the retired record and the dotted retired temporary file remain. The started and
  // completed files and the other temporaries are gone.
  EXPECT_EQ(left, (std::set<std::string>{id + ".retired", "." + id + ".retired.0123456789abcdef0123456789abcdef.tmp"}));
  EXPECT_TRUE(fs::exists(phase_path(neighbour, kPhaseStarted)));
  EXPECT_TRUE(fs::exists(phase_path(neighbour, kPhaseCompleted)));
}

}  // namespace
}  // namespace norva::customer::testing
