/*
 * Holds the table of 35 commands and dispatches requests to it. invoke_handler finds a row by name
 * through an index bucketed by length. Inline rows run on the caller's thread and task rows run
 * through spawn_task. Each row reads its typed arguments with Args and then either calls a body,
 * whose reply goes to the responder, or gets a WithPermit closure. That closure waits in
 * acquire_connector_permit_then and runs once the permits are held. command_table and
 * command_run_mode expose the rows' names and run modes.
 */
#include "main/command_table.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>

#include "connectors/connector_permit.hpp"
#include "main/command_bodies.hpp"
#include "platform/task_runtime.hpp"

namespace norva::commands {
namespace {

using framework::InvokeRequest;
// Success value, or the failure value of the reply (an error code or the framework's
// argument-error text, both JSON strings).
using Outcome = std::expected<Json, Json>;

// An error Reply's code string becomes the JSON string of the rejection, the same shape as an
// argument error.
Outcome from_reply(Reply reply) {
  if (reply) return std::move(*reply);
  return std::unexpected(Json(reply.error().str()));
}

// Reads one command's arguments by key, with the framework's argument-error texts.
class Args {
 public:
  // Holds the request by reference, so an Args is used only while run_row's frame is alive; the
  // closures that run after the permit wait capture values, not readers.
  explicit Args(const InvokeRequest& request) : request_(request) {}

  // A missing key, a byte payload or a non-string each give the framework text, e.g. {"name":5}
  // gives "invalid args `name` for command `credential_get`: invalid type: …, expected a string".
  std::expected<std::string, Json> string(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid_type(key, **v, "a string"));
    return (*v)->get<std::string>();
  }

  // Only JSON true or false is accepted; 0, 1 and "true" are type errors.
  std::expected<bool, Json> boolean(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(invalid_type(key, **v, "a boolean"));
    return (*v)->get<bool>();
  }

  // Checked in two stages: a value that is not an integer literal (1.0 or "3") is a type error,
  // and an integer outside u32 is a value error. For example, 4294967295 is accepted and
  // 4294967296 is refused.
  std::expected<std::uint32_t, Json> integer(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const Json& value = **v;
    if (!json::is_integer_literal(value)) return std::unexpected(invalid_type(key, value, "u32"));
    auto n = json::as_u64(value);
    // !n covers integers that as_u64 cannot represent.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(error(key, "invalid value: " + json::describe_unexpected(value) + ", expected u32"));
    }
    return static_cast<std::uint32_t>(*n);
  }

  // Unlike the required readers, an absent key and an explicit null both give an empty optional. A
  // byte payload is still refused.
  std::expected<std::optional<std::string>, Json> optional_string(std::string_view key) {
    if (auto raw = raw_payload_error(key)) return std::unexpected(*raw);
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(key, *v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  // Any JSON value is copied out without a type check; the body decides its shape.
  std::expected<Json, Json> value(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    return **v;
  }

  // check returns a description only when it refuses. The value is copied out only when it is
  // accepted.
  std::expected<Json, Json> record(std::string_view key, std::optional<std::string> (*check)(const Json&)) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (auto refused = check(**v)) return std::unexpected(error(key, *refused));
    return **v;
  }

  // Accepts kChannelPrefix followed by decimal digits only, with the number fitting a u64 and the
  // request's sink returning a channel. For example, prefix+"12" gives id 12, while prefix+"12x"
  // fails because from_chars stops before 'x'. An overflow, a missing sink and a null channel all
  // give the same error.
  std::expected<std::shared_ptr<framework::Channel>, Json> channel(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const Json& value = **v;
    if (!value.is_string()) return std::unexpected(invalid_type(key, value, "a channel reference"));
    const auto& text = value.get_ref<const std::string&>();
    std::uint64_t id = 0;
    // digits stays empty when the prefix is absent, and the digits.empty() test then refuses the
    // value.
    std::string_view digits;
    if (text.starts_with(framework::kChannelPrefix))
      digits = std::string_view(text).substr(framework::kChannelPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    std::shared_ptr<framework::Channel> channel;
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && request_.channels) {
      channel = request_.channels->channel(id);
    }
    if (!channel) {
      return std::unexpected(error(key, "invalid value: " + json::describe_unexpected(value) +
                                            ", expected a string starting with " +
                                            std::string(framework::kChannelPrefix)));
    }
    return channel;
  }

 private:
  Json error(std::string_view key, const std::string& reason) const {
    return Json("invalid args `" + std::string(key) + "` for command `" + request_.command + "`: " + reason);
  }
  Json invalid_type(std::string_view key, const Json& value, std::string_view expected) const {
    return error(key, "invalid type: " + json::describe_unexpected(value) + ", expected " + std::string(expected));
  }
  // A byte payload has no keys, so every reader refuses it with this text.
  std::optional<Json> raw_payload_error(std::string_view key) const {
    if (std::holds_alternative<framework::RawPayload>(request_.payload)) {
      return error(key, "expected a value for key " + std::string(key) + " but the IPC call used a bytes payload");
    }
    return std::nullopt;
  }
  const Json* find(std::string_view key) const {
    // Only reached after raw_payload_error has ruled out a byte payload, so the variant holds
    // Json. A payload that is not an object, such as an array, is read as lacking every key.
    const Json& object = std::get<Json>(request_.payload);
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
  }
  std::expected<const Json*, Json> lookup(std::string_view key) const {
    if (auto raw = raw_payload_error(key)) return std::unexpected(*raw);
    const Json* v = find(key);
    if (v == nullptr) {
      return std::unexpected(error(key, "command " + request_.command + " missing required key " + std::string(key)));
    }
    return v;
  }

  const InvokeRequest& request_;
};

// Evaluates the reader once and returns its error from the enclosing lambda. On success, var
// refers into var_read, which lives to the lambda's end. It works for both Outcome and Parked,
// since both carry a Json error.
#define NORVA_ARG(var, expr)                                   \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

using Body = Outcome (*)(Args&, InvokeRequest&);
// A task body that holds both connector permits: its arguments and the checks it makes
// before the wait (a failure is the reply), else the rest, run once the permits are held.
using Parked = std::expected<WithPermit, Json>;
using PermitBody = Parked (*)(Args&, InvokeRequest&);

// The BeforePermit counterpart of from_reply: the error code string becomes the JSON rejection.
Parked parked(BeforePermit before) {
  if (before) return std::move(*before);
  return std::unexpected(Json(before.error().str()));
}

// Every row sets exactly one of body and after_permit, and run_row tries body first. The run mode
// is separate: prepare_customer_turn and invoke_customer_turn are task rows with a plain body, so
// no permit is taken here.
struct Row {
  CommandInfo info;
  Body body = nullptr;                // inline bodies and task bodies that take no wait
  PermitBody after_permit = nullptr;  // task bodies that wait for the connector permit
};

// Arguments are read in the order of the table; the first bad one ends the request.
const std::array<Row, 35> kRows = {{
    {{"codex_login", RunMode::task},
     nullptr,
     [](Args& a, InvokeRequest&) -> Parked {
       // onProgress must be a channel reference. The channel is handed to the login closure so
       // progress can be sent while the permit is held.
       NORVA_ARG(on_progress, a.channel("onProgress"));
       return parked(codex_login(on_progress));
     }},
    {{"codex_logout", RunMode::task}, nullptr, [](Args&, InvokeRequest&) { return parked(codex_logout()); }},
    {{"codex_auth_status", RunMode::task}, nullptr, [](Args&, InvokeRequest&) { return parked(codex_auth_status()); }},
    {{"codex_cancel_login", RunMode::inline_body},
     [](Args&, InvokeRequest&) { return from_reply(codex_cancel_login()); }},
    {{"credential_get", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(name, a.string("name"));
       return from_reply(credential_get(name));
     }},
    {{"credential_set", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(name, a.string("name"));
       NORVA_ARG(value, a.string("value"));
       return from_reply(credential_set(name, value));
     }},
    {{"credential_delete", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(name, a.string("name"));
       return from_reply(credential_delete(name));
     }},
    {{"deployment_config", RunMode::inline_body},
     [](Args&, InvokeRequest&) { return from_reply(deployment_config()); }},
    {{"journey_config", RunMode::inline_body}, [](Args&, InvokeRequest&) { return from_reply(journey_config()); }},
    {{"journey_mode_requested", RunMode::inline_body},
     [](Args&, InvokeRequest&) { return from_reply(journey_mode_requested()); }},
    {{"delete_device_credentials", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(scope, a.string("scope"));
       return from_reply(delete_device_credentials(scope));
     }},
    {{"device_public_keys", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(scope, a.string("scope"));
       NORVA_ARG(create_if_missing, a.boolean("createIfMissing"));
       return from_reply(device_public_keys(scope, create_if_missing));
     }},
    {{"sign_with_device_key", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(payload_b64, a.string("payloadB64"));
       NORVA_ARG(scope, a.string("scope"));
       return from_reply(sign_with_device_key(payload_b64, scope));
     }},
    {{"next_proof_counter", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(scope, a.string("scope"));
       return from_reply(next_proof_counter(scope));
     }},
    {{"open_task_envelope", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(ciphertext_b64, a.string("ciphertextB64"));
       NORVA_ARG(scope, a.string("scope"));
       return from_reply(open_task_envelope(ciphertext_b64, scope));
     }},
    {{"open_external_https", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(url, a.string("url"));
       return from_reply(open_external_https(url));
     }},
    {{"invoke_connector", RunMode::task},
     nullptr,
     [](Args& a, InvokeRequest&) -> Parked {
       NORVA_ARG(kind, a.string("kind"));
       // The invocation record is checked strictly before any permit wait.
       NORVA_ARG(invocation, a.record("invocation", check_connector_invocation));
       return parked(invoke_connector(kind, invocation));
     }},
    {{"connector_preflight", RunMode::task},
     nullptr,
     [](Args& a, InvokeRequest&) -> Parked {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(model, a.string("requestedModelIdentifier"));
       return parked(connector_preflight(kind, model));
     }},
    {{"connector_capability_check", RunMode::task},
     nullptr,
     [](Args& a, InvokeRequest&) -> Parked {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(model, a.string("requestedModelIdentifier"));
       NORVA_ARG(assurance, a.string("modelAssurance"));
       return parked(connector_capability_check(kind, model, assurance));
     }},
    {{"prepare_customer_turn", RunMode::task},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       // turn is taken as any JSON value; the customer subsystem checks its shape.
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(prepare_customer_turn(kind, turn));
     }},
    {{"invoke_customer_turn", RunMode::task},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(invoke_customer_turn(kind, turn));
     }},
    {{"recover_customer_turn", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(recover_customer_turn(kind, turn));
     }},
    {{"validate_customer_turn", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(validate_customer_turn(kind, turn));
     }},
    {{"retire_customer_turn", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       // Read last, so errors in kind or turn are reported before it.
       NORVA_ARG(expected, a.optional_string("expectedResponseChecksum"));
       return from_reply(retire_customer_turn(kind, turn, expected));
     }},
    {{"customer_turn_retirement", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(customer_turn_retirement(kind, turn));
     }},
    {{"assert_customer_turn_absent", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(kind, a.string("kind"));
       NORVA_ARG(turn, a.value("turn"));
       return from_reply(assert_customer_turn_absent(kind, turn));
     }},
    {{"close_customer_runtime", RunMode::task},
     nullptr,
     [](Args&, InvokeRequest&) { return parked(close_customer_runtime()); }},
    {{"close_interactive_app", RunMode::task},
     nullptr,
     [](Args&, InvokeRequest& r) { return parked(close_interactive_app(r.app)); }},
    {{"seal_customer_delivery", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(identity, a.value("identity"));
       NORVA_ARG(value, a.value("value"));
       return from_reply(seal_customer_delivery(identity, value));
     }},
    {{"open_customer_delivery", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(identity, a.value("identity"));
       NORVA_ARG(ciphertext, a.string("ciphertext"));
       return from_reply(open_customer_delivery(identity, ciphertext));
     }},
    {{"close_recorded_journey", RunMode::inline_body},
     [](Args& a, InvokeRequest& r) -> Outcome {
       NORVA_ARG(successful, a.boolean("successful"));
       // The journey close acts on this request's own app handle.
       return from_reply(close_recorded_journey(*r.app, successful));
     }},
    {{"record_journey_receipt", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       // A refused receipt is replied with the check's description, prefixed with the key.
       NORVA_ARG(receipt, a.record("receipt", check_journey_receipt));
       return from_reply(record_journey_receipt(receipt));
     }},
    {{"record_journey_failure", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(stage, a.string("stage"));
       NORVA_ARG(error_code, a.string("errorCode"));
       return from_reply(record_journey_failure(stage, error_code));
     }},
    {{"export_memorandum", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(case_id, a.string("caseId"));
       NORVA_ARG(content, a.string("content"));
       return from_reply(export_memorandum(case_id, content));
     }},
    {{"export_professional_memo", RunMode::inline_body},
     [](Args& a, InvokeRequest&) -> Outcome {
       NORVA_ARG(case_id, a.string("caseId"));
       // revision is read before format and content, so a bad revision is reported even when later
       // arguments are bad too.
       NORVA_ARG(revision, a.integer("revision"));
       NORVA_ARG(format, a.string("format"));
       NORVA_ARG(content, a.string("content"));
       return from_reply(export_professional_memo(case_id, revision, format, content));
     }},
}};

#undef NORVA_ARG

// Names grouped by length: a name of a length no command has is not compared at all.
struct LengthIndex {
  // Every name must be at most 32 bytes and no length may have more than eight names, since the
  // constructor writes at those positions; the longest name in the table has 27.
  static constexpr std::size_t kMaxLength = 32;
  std::array<std::array<const Row*, 8>, kMaxLength + 1> rows{};
  std::array<std::size_t, kMaxLength + 1> counts{};
  LengthIndex() {
    for (const Row& row : kRows) {
      std::size_t n = row.info.name.size();
      // counts[n] is the next free slot for that length and is advanced after the write.
      rows[n][counts[n]++] = &row;
    }
  }
  const Row* find(std::string_view name) const {
    // A longer name cannot match, and the test keeps the index inside the arrays.
    if (name.size() > kMaxLength) return nullptr;
    // For example, "journey_config" (14 bytes) is compared only with the other names of length 14.
    for (std::size_t i = 0; i < counts[name.size()]; ++i) {
      if (rows[name.size()][i]->info.name == name) return rows[name.size()][i];
    }
    return nullptr;
  }
};

const LengthIndex& length_index() {
  // A function-local static, built once on first use even if several threads call this at the same
  // time.
  static const LengthIndex index;
  return index;
}

// A success resolves the responder and any failure rejects it with the failure's JSON string.
void reply(InvokeRequest& request, Outcome outcome) {
  if (outcome) {
    request.responder.resolve(std::move(*outcome));
  } else {
    request.responder.reject(std::move(outcome.error()));
  }
}

// The part of a task after the wait for the connector permit: the permits go back
// before the reply, so that a command sent on the reply finds them free.
void run_with_permit(WithPermit& rest, InvokeRequest& request, connectors::ConnectorPermit permit) {
  try {
    Outcome outcome;
    {
      // The permit lives only in this inner block, so it is destroyed and the permits return
      // before reply runs; if rest throws, unwinding returns them too.
      connectors::ConnectorPermit held = std::move(permit);
      outcome = from_reply(rest(held));
    }
    reply(request, std::move(outcome));
  } catch (const std::exception&) {
    // Same recovery as run_row: the old responder is dropped without having replied.
    request.responder = framework::Responder();
  }
}

void run_row(const Row& row, InvokeRequest& request) {
  // An exception that escapes a body (allocation failure, say) must not take the
  // process down; the responder then answers with its own no-reply failure.
  try {
    // Built for each request; the argument readers refer to this request.
    Args args(request);
    if (row.body != nullptr) {
      // Body rows reply right here, on the caller's thread for inline rows or on the spawned task
      // for task rows.
      reply(request, row.body(args, request));
      return;
    }
    // Argument errors and the checks made before the wait are rejected here, before any permit is
    // requested.
    Parked before = row.after_permit(args, request);
    if (!before) {
      request.responder.reject(std::move(before.error()));
      return;
    }
    // The task parks here without its worker; the semaphore starts the rest as a task of
    // its own when the permits are this request's.
    connectors::acquire_connector_permit_then(
        [rest = std::move(*before), request = std::move(request)](connectors::ConnectorPermit permit) mutable {
          // rest and request were moved into the closure because run_row returns before the permit
          // arrives, which leaves the caller's request moved-from.
          run_with_permit(rest, request, std::move(permit));
        });
  } catch (const std::exception&) {
    // The old responder is discarded unused.
    request.responder = framework::Responder();
  }
}

}  // namespace

// Returns false only for an unknown name, and leaves the reply for that case to the caller.
bool invoke_handler(InvokeRequest&& request) {
  const Row* row = length_index().find(request.command);
  if (row == nullptr) return false;
  if (row->info.mode == RunMode::inline_body) {
    // Runs before this call returns, so the reply can already be out when it does.
    run_row(*row, request);
  } else {
    // row points into the static kRows and stays valid. The request is moved into the task.
    platform::spawn_task([row, request = std::move(request)]() mutable { run_row(*row, request); });
  }
  return true;
}

std::span<const CommandInfo> command_table() {
  // Copies each row's name and mode once, in table order.
  static const auto infos = [] {
    std::array<CommandInfo, kRows.size()> out{};
    for (std::size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].info;
    return out;
  }();
  return infos;
}

// Uses the same lookup as dispatch, so it returns nullopt exactly for the names invoke_handler
// refuses.
std::optional<RunMode> command_run_mode(std::string_view name) {
  const Row* row = length_index().find(name);
  if (row == nullptr) return std::nullopt;
  return row->info.mode;
}

}  // namespace norva::commands
