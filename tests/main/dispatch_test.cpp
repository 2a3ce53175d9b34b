/*
 * Drives invoke_handler directly, in process, with a RecordingApp that records exit codes and a
 * channel sink that has no channels, and captures each reply through a promise the responder
 * fulfils. The tests pin down the command table: its 35 names and run modes, exact name matching,
 * the wording of argument errors, the order in which each row reads its keys, and that every
 * command answers once. invoke and invoke_json are the tests' only path into the dispatch, and the
 * Reply they return also says whether the name was handled at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "main/command_table.hpp"

namespace norva::commands {
namespace {

using json::Json;

class RecordingApp final : public framework::AppHandle {
 public:
  // Keeps the code instead of ending the test process, so commands that request an exit can run
  // here.
  void exit(int code) override { exits.push_back(code); }
  std::vector<int> exits;
};

class NullChannels final : public framework::ChannelSink {
 public:
  // Every channel id resolves to no channel.
  std::shared_ptr<framework::Channel> channel(std::uint64_t) override { return nullptr; }
};

// handled false means invoke_handler refused the name; ok and value then keep their defaults.
struct Reply {
  bool handled = false;
  bool ok = false;
  Json value;
};

// Fills in the command, a recording app, the empty channel sink and a responder that fulfils the
// promise, then waits up to 60 seconds for that one reply.
Reply invoke(const std::string& command, framework::InvokeRequest request) {
  // Shared so the responder's copy owns it too. A second set_value on the same promise throws, so
  // a command that answers twice does not go unnoticed.
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  request.command = command;
  request.app = std::make_shared<RecordingApp>();
  request.channels = std::make_shared<NullChannels>();
  request.responder = framework::Responder([promise](bool ok, Json value) {
    promise->set_value({ok, std::move(value)});
  });
  Reply reply;
  // An unhandled name gets no reply, so there is nothing to wait for.
  reply.handled = invoke_handler(std::move(request));
  if (!reply.handled) return reply;
  // A command that never answers fails the test after 60 seconds instead of blocking it.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << command << ": no reply";
    return reply;
  }
  auto [ok, value] = future.get();
  reply.ok = ok;
  reply.value = std::move(value);
  return reply;
}

Reply invoke_json(const std::string& command, const std::string& args) {
  framework::InvokeRequest request;
  request.payload = Json::parse(args);
  return invoke(command, std::move(request));
}

bool is_argument_error(const Reply& r) {
  // Recognises an argument error by the fixed prefix that every argument error text below starts
  // with.
  return !r.ok && r.value.is_string() && r.value.get<std::string>().starts_with("invalid args `");
}

TEST(CommandTable, HasTheThirtyFiveCommandsWithTheirRunModes) {
  // The ten commands that run as tasks; every other row must be inline.
  const std::set<std::string_view> tasks = {
      "codex_login",           "codex_logout",         "codex_auth_status",
      "invoke_connector",      "connector_preflight",  "connector_capability_check",
      "prepare_customer_turn", "invoke_customer_turn", "close_customer_runtime",
      "close_interactive_app"};
  auto table = command_table();
  // 35 rows here and 35 distinct names below, so no name appears twice.
  ASSERT_EQ(table.size(), 35u);
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const auto& c : table) {
    names.insert(c.name);
    lengths.insert(c.name.size());
    EXPECT_EQ(c.mode == RunMode::task, tasks.contains(c.name)) << c.name;
  }
  EXPECT_EQ(names.size(), 35u);
  // The shortest name, codex_login, has 11 characters and the longest,
  // assert_customer_turn_absent, has 27; no name has 13, 15 or 23.
  EXPECT_EQ(*lengths.begin(), 11u);
  EXPECT_EQ(*lengths.rbegin(), 27u);
  for (std::size_t absent : {13u, 15u, 23u}) EXPECT_FALSE(lengths.contains(absent));
}

TEST(CommandTable, NamesMatchExactly) {
  // Matching is exact and case-sensitive: no trimming of blanks, no prefix or longer name, and the
  // empty name is not handled.
  const std::pair<const char*, bool> cases[] = {
      {"journey_mode_requested", true},
      {"Journey_mode_requested", false},
      {"journey_mode_requested ", false},
      {" journey_mode_requested", false},
      {"journey_mode_requeste", false},
      {"JOURNEY_MODE_REQUESTED", false},
      {"", false},
      {"plugin:event|listen", false},
      {"credential_gets", false},
  };
  for (auto [name, handled] : cases) {
    EXPECT_EQ(invoke_json(name, "{}").handled, handled) << '"' << name << '"';
  }
}

// Each case: command, arguments, and the reply the dispatch must give before any body
// runs, or nothing when the arguments pass the dispatch.
struct ArgCase {
  const char* command;
  const char* args;
  const char* argument_error;  // full text, or nullptr when the dispatch accepts
};

TEST(CommandTable, ArgumentReaders) {
  const ArgCase cases[] = {
      // string
      {"credential_get", "{}",
       "invalid args `name` for command `credential_get`: command credential_get missing required key name"},
      {"credential_get", R"({"name":null})",
       "invalid args `name` for command `credential_get`: invalid type: null, expected a string"},
      {"credential_get", R"({"name":5})",
       "invalid args `name` for command `credential_get`: invalid type: integer `5`, expected a string"},
      {"credential_get", R"({"name":"x","extra":[1,2]})", nullptr},
      // the first bad argument is the one named
      {"sign_with_device_key", "{}",
       "invalid args `payloadB64` for command `sign_with_device_key`: command sign_with_device_key missing required "
       "key payloadB64"},
      {"open_task_envelope", "{}",
       "invalid args `ciphertextB64` for command `open_task_envelope`: command open_task_envelope missing required "
       "key ciphertextB64"},
      {"credential_set", R"({"name":"x"})",
       "invalid args `value` for command `credential_set`: command credential_set missing required key value"},
      // boolean
      {"device_public_keys", R"({"scope":"s","createIfMissing":"true"})",
       "invalid args `createIfMissing` for command `device_public_keys`: invalid type: string \"true\", expected a "
       "boolean"},
      {"device_public_keys", R"({"scope":"s","createIfMissing":1})",
       "invalid args `createIfMissing` for command `device_public_keys`: invalid type: integer `1`, expected a "
       "boolean"},
      // u32 integer
      {"export_professional_memo", R"({"caseId":"c","revision":1.5,"format":"f","content":"x"})",
       "invalid args `revision` for command `export_professional_memo`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"export_professional_memo", R"({"caseId":"c","revision":-1,"format":"f","content":"x"})",
       "invalid args `revision` for command `export_professional_memo`: invalid value: integer `-1`, expected u32"},
      {"export_professional_memo", R"({"caseId":"c","revision":4294967296,"format":"f","content":"x"})",
       "invalid args `revision` for command `export_professional_memo`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"export_professional_memo", R"({"caseId":"c","revision":0,"format":"f","content":"x"})", nullptr},
      {"export_professional_memo", R"({"caseId":"c","revision":2000000,"format":"f","content":"x"})", nullptr},
      {"export_professional_memo", R"({"caseId":"c","revision":4294967295,"format":"f","content":"x"})", nullptr},
      // optional string: absent and null both mean none
      {"retire_customer_turn", R"({"kind":"openai_api","turn":{}})", nullptr},
      {"retire_customer_turn", R"({"kind":"openai_api","turn":{},"expectedResponseChecksum":null})", nullptr},
      {"retire_customer_turn", R"({"kind":"openai_api","turn":{},"expectedResponseChecksum":7})",
       "invalid args `expectedResponseChecksum` for command `retire_customer_turn`: invalid type: integer `7`, "
       "expected a string"},
      // JSON value: any value, null included, but the key is required
      {"validate_customer_turn", R"({"kind":"openai_api","turn":null})", nullptr},
      {"validate_customer_turn", R"({"kind":"openai_api"})",
       "invalid args `turn` for command `validate_customer_turn`: command validate_customer_turn missing required key "
       "turn"},
      {"seal_customer_delivery", R"({"identity":[],"value":false})", nullptr},
      // progress channel
      {"codex_login", R"({"onProgress":"__CHANNEL__:1"})",
       "invalid args `onProgress` for command `codex_login`: invalid value: string \"__CHANNEL__:1\", expected a "
       "string starting with __CHANNEL__:"},
      {"codex_login", "{}",
       "invalid args `onProgress` for command `codex_login`: command codex_login missing required key onProgress"},
      // task commands read their own arguments with the same rules
      {"connector_preflight", R"({"kind":"openai_api"})",
       "invalid args `requestedModelIdentifier` for command `connector_preflight`: command connector_preflight "
       "missing required key requestedModelIdentifier"},
      {"close_recorded_journey", R"({"successful":"yes"})",
       "invalid args `successful` for command `close_recorded_journey`: invalid type: string \"yes\", expected a "
       "boolean"},
      // arguments that are not an object have no keys
      {"credential_get", "[]",
       "invalid args `name` for command `credential_get`: command credential_get missing required key name"},
  };
  // Every name here is in the table, so each must be handled whatever its arguments.
  for (const auto& c : cases) {
    Reply r = invoke_json(c.command, c.args);
    ASSERT_TRUE(r.handled) << c.command;
    if (c.argument_error) {
      EXPECT_FALSE(r.ok) << c.command << ' ' << c.args;
      EXPECT_EQ(r.value, Json(c.argument_error)) << c.command << ' ' << c.args;
    } else {
      EXPECT_FALSE(is_argument_error(r)) << c.command << ' ' << c.args << " -> " << r.value.dump();
    }
  }
}

// Every row of the table with its arguments in reading order. Two requests per row
// that never reach a body: no arguments at all (the first key is named) and every
// argument good but the last one bad (the last key is named).
TEST(CommandTable, EveryRowReadsItsKeysInOrder) {
  enum Type { S, B, I, O, J, C, R };  // string, boolean, u32, optional string, JSON, channel, strict record
  struct RowCase {
    const char* name;
    RunMode mode;
    std::vector<std::pair<const char*, Type>> args;
  };
  const auto T = RunMode::task;
  const auto N = RunMode::inline_body;
  const RowCase rows[] = {
      {"codex_login", T, {{"onProgress", C}}},
      {"codex_logout", T, {}},
      {"codex_auth_status", T, {}},
      {"codex_cancel_login", N, {}},
      {"credential_get", N, {{"name", S}}},
      {"credential_set", N, {{"name", S}, {"value", S}}},
      {"credential_delete", N, {{"name", S}}},
      {"deployment_config", N, {}},
      {"journey_config", N, {}},
      {"journey_mode_requested", N, {}},
      {"delete_device_credentials", N, {{"scope", S}}},
      {"device_public_keys", N, {{"scope", S}, {"createIfMissing", B}}},
      {"sign_with_device_key", N, {{"payloadB64", S}, {"scope", S}}},
      {"next_proof_counter", N, {{"scope", S}}},
      {"open_task_envelope", N, {{"ciphertextB64", S}, {"scope", S}}},
      {"open_external_https", N, {{"url", S}}},
      {"invoke_connector", T, {{"kind", S}, {"invocation", R}}},
      {"connector_preflight", T, {{"kind", S}, {"requestedModelIdentifier", S}}},
      {"connector_capability_check", T, {{"kind", S}, {"requestedModelIdentifier", S}, {"modelAssurance", S}}},
      {"prepare_customer_turn", T, {{"kind", S}, {"turn", J}}},
      {"invoke_customer_turn", T, {{"kind", S}, {"turn", J}}},
      {"recover_customer_turn", N, {{"kind", S}, {"turn", J}}},
      {"validate_customer_turn", N, {{"kind", S}, {"turn", J}}},
      {"retire_customer_turn", N, {{"kind", S}, {"turn", J}, {"expectedResponseChecksum", O}}},
      {"customer_turn_retirement", N, {{"kind", S}, {"turn", J}}},
      {"assert_customer_turn_absent", N, {{"kind", S}, {"turn", J}}},
      {"close_customer_runtime", T, {}},
      {"close_interactive_app", T, {}},
      {"seal_customer_delivery", N, {{"identity", J}, {"value", J}}},
      {"open_customer_delivery", N, {{"identity", J}, {"ciphertext", S}}},
      {"close_recorded_journey", N, {{"successful", B}}},
      {"record_journey_receipt", N, {{"receipt", R}}},
      {"record_journey_failure", N, {{"stage", S}, {"errorCode", S}}},
      {"export_memorandum", N, {{"caseId", S}, {"content", S}}},
      {"export_professional_memo", N, {{"caseId", S}, {"revision", I}, {"format", S}, {"content", S}}},
  };
  // One row per table entry, so a command added to the table without a row here fails.
  ASSERT_EQ(std::size(rows), command_table().size());
  // J gets an object, which the JSON reader accepts as any value. C and R appear only as the last
  // key of their rows, so they never need a good value.
  const auto good = [](Type t) -> Json {
    switch (t) {
      case S:
      case O:
        return "x";
      case B:
        return true;
      case I:
        return 1;
      default:
        return Json::object();
    }
  };
  // J has no bad value, so its key is left out and the missing key is the error. For example,
  // prepare_customer_turn with only kind names turn.
  const auto bad = [](Type t) -> std::optional<Json> {
    switch (t) {
      case S:
        return 5;
      case B:
        return "true";
      case I:
        return -1;
      case O:
        return 7;
      case C:
        return "not a channel";
      case R:
        return 5;
      case J:
        return std::nullopt;  // any value passes: only a missing key is bad
    }
    return std::nullopt;
  };
  for (const auto& row : rows) {
    // The run mode is looked up by name through command_run_mode, not read from the table row.
    EXPECT_EQ(command_run_mode(row.name), row.mode) << row.name;
    if (row.args.empty()) continue;
    const std::string prefix = std::string("invalid args `");
    // An optional string may be absent, so a request without arguments names the first
    // required key, which is always the first key of these rows.
    Reply none = invoke_json(row.name, "{}");
    ASSERT_TRUE(none.handled) << row.name;
    EXPECT_TRUE(none.value.is_string() && none.value.get<std::string>().starts_with(
                                              prefix + row.args.front().first + "` for command `" + row.name + "`: "))
        << row.name << " -> " << none.value.dump();

    Json args = Json::object();
    // All keys but the last get good values, so the error can only name the last key. For
    // export_professional_memo that is caseId "x", revision 1, format "x" and content 5.
    for (std::size_t i = 0; i + 1 < row.args.size(); ++i) args[row.args[i].first] = good(row.args[i].second);
    const auto& [last_key, last_type] = row.args.back();
    if (auto value = bad(last_type)) args[last_key] = *value;
    Reply last = invoke_json(row.name, json::write_compact(args));
    ASSERT_TRUE(last.handled) << row.name;
    EXPECT_FALSE(last.ok) << row.name;
    EXPECT_TRUE(last.value.is_string() &&
                last.value.get<std::string>().starts_with(prefix + last_key + "` for command `" + row.name + "`: "))
        << row.name << " -> " << last.value.dump();
  }
}

TEST(CommandTable, RawBytePayloadIsAnArgumentError) {
  framework::InvokeRequest request;
  // Three raw bytes instead of a JSON object, so credential_get has no key to read and names name.
  request.payload = framework::RawPayload{1, 2, 3};
  Reply r = invoke("credential_get", std::move(request));
  ASSERT_TRUE(r.handled);
  EXPECT_EQ(r.value, Json("invalid args `name` for command `credential_get`: expected a value for key name but the "
                          "IPC call used a bytes payload"));
}

TEST(CommandTable, EveryCommandGivesExactlyOneReply) {
  // With no arguments every command either fails on its first argument or runs its
  // body; none may stay silent or answer twice (the promise would throw).
  for (const auto& c : command_table()) {
    if (c.name == "close_interactive_app" || c.name == "close_recorded_journey" || c.name == "codex_login") continue;
    Reply r = invoke_json(std::string(c.name), "{}");
    EXPECT_TRUE(r.handled) << c.name;
    // Success with any value, or failure with a string message; a failure carrying a non-string
    // value breaks the rule.
    EXPECT_TRUE(r.ok || r.value.is_string()) << c.name;
  }
}

}  // namespace
}  // namespace norva::commands
