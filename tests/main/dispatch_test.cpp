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
  void exit(int code) override { exits.push_back(code); }
  std::vector<int> exits;
};

class NullChannels final : public framework::ChannelSink {
 public:
  std::shared_ptr<framework::Channel> channel(std::uint64_t) override { return nullptr; }
};

struct Reply {
  bool handled = false;
  bool ok = false;
  Json value;
};

Reply invoke(const std::string& command, framework::InvokeRequest request) {
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  request.command = command;
  request.app = std::make_shared<RecordingApp>();
  request.channels = std::make_shared<NullChannels>();
  request.responder = framework::Responder([promise](bool ok, Json value) {
    promise->set_value({ok, std::move(value)});
  });
  Reply reply;
  reply.handled = invoke_handler(std::move(request));
  if (!reply.handled) return reply;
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
  return !r.ok && r.value.is_string() && r.value.get<std::string>().starts_with("invalid args `");
}

TEST(CommandTable, HasTheThirtyFiveCommandsWithTheirRunModes) {
  const std::set<std::string_view> tasks = {
      "codex_login",           "codex_logout",         "codex_auth_status",
      "invoke_connector",      "connector_preflight",  "connector_capability_check",
      "prepare_customer_turn", "invoke_customer_turn", "close_customer_runtime",
      "close_interactive_app"};
  auto table = command_table();
  ASSERT_EQ(table.size(), 35u);
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const auto& c : table) {
    names.insert(c.name);
    lengths.insert(c.name.size());
    EXPECT_EQ(c.mode == RunMode::task, tasks.contains(c.name)) << c.name;
  }
  EXPECT_EQ(names.size(), 35u);
  EXPECT_EQ(*lengths.begin(), 11u);
  EXPECT_EQ(*lengths.rbegin(), 27u);
  for (std::size_t absent : {13u, 15u, 23u}) EXPECT_FALSE(lengths.contains(absent));
}

TEST(CommandTable, NamesMatchExactly) {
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

TEST(CommandTable, RawBytePayloadIsAnArgumentError) {
  framework::InvokeRequest request;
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
    EXPECT_TRUE(r.ok || r.value.is_string()) << c.name;
  }
}

}  // namespace
}  // namespace norva::commands
