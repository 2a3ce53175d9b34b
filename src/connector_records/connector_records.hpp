#pragma once
// The plain records that cross the connectors' process boundaries: the invocation the
// web UI hands to invoke_connector (with its task), the bounded provider reply, and the
// failure report of the sidecar. Readers are strict (own keys only, each once, all
// required ones present, values of the declared kind); writers produce compact JSON
// with every key in declaration order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace norva::connectors {

using json::Json;

// Decoding settings of a task (tools, reasoning effort, prompt cache mode, ...).
// Consumers never depend on the order in which its members are written.
using DecodingParameters = std::map<std::string, Json>;

struct AdapterRequest {
  std::string system_contract;
  Json payload;  // any JSON value; objects hold their members in key byte order
  std::string response_schema_name;
  Json response_schema;  // any JSON value; objects in key byte order
  std::uint64_t max_output_tokens = 0;
  double timeout_seconds = 0.0;
  DecodingParameters decoding_parameters;
  std::optional<std::vector<std::string>> repair_feedback;
  std::string idempotency_key;
};

struct ConnectorInvocation {
  AdapterRequest task;
  std::string required_model_revision;                 // "requiredModelRevision"
  std::optional<std::string> provider_idempotency_key;  // "providerIdempotencyKey"
  double timeout_seconds = 0.0;                         // "timeoutSeconds"
  std::uint64_t max_output_tokens = 0;                  // "maxOutputTokens"
  std::string protocol_version;                         // "protocolVersion"
  std::string safety_identifier;                        // "safetyIdentifier"
};

struct ProviderReply {
  Json content;  // any JSON value; objects in key byte order
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> served_provider_model_revision;
  std::optional<std::string> provider_reported_model_identifier;
  bool cost_known = false;
  std::optional<double> estimated_customer_cost;
  std::optional<std::string> currency;
};

struct SidecarFailure {
  std::string error_code;
  std::optional<std::string> event_type;
  std::optional<std::uint64_t> tool_action_count;
  // None counts as "no" for every consumer that needs a yes or no.
  std::optional<bool> filesystem_cleanup_failed;
};

// Why a reader refused its input. The message is for the framework's argument error
// and for diagnostics only; callers turn a failure into an error code of their own.
struct RecordReadError {
  std::string message;
  // Where reading stopped, for text input (1-based); 0 when read from a value.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" for text input.
  std::string describe() const;
};

template <class T>
using RecordResult = std::expected<T, RecordReadError>;

// Object form or array form (7 elements); `task` in object form or array form (9).
RecordResult<ConnectorInvocation> read_connector_invocation(const Json& value);
// Compact text, seven keys in declaration order with the task nested (nine keys).
// None only when a value cannot be written (never for a record this module read).
std::optional<std::string> write_connector_invocation(const ConnectorInvocation& invocation);

// From JSON text: only white space may surround the record; 127 nesting levels at most.
RecordResult<ProviderReply> read_provider_reply(std::string_view text);
// From a generic value: an object in object form, an array in array form (8 elements).
RecordResult<ProviderReply> read_provider_reply_value(Json value);
// Compact text, eight keys in declaration order, none written as null.
std::optional<std::string> write_provider_reply(const ProviderReply& reply);
// The same eight keys as an object kept in declaration order (what write_provider_reply
// writes); for replies handed to the command table as a JSON value.
Json provider_reply_to_ordered_object(const ProviderReply& reply);
// A generic value: the eight members in key byte order.
Json provider_reply_to_value(const ProviderReply& reply);

// From JSON text (the sidecar's standard output after a non-zero exit).
RecordResult<SidecarFailure> read_sidecar_failure(std::string_view text);

}  // namespace norva::connectors
