/*
 * Reads and writes the connector records declared in the header by describing each record as a
 * table of fields. A RecordShape lists a record's keys in declaration order, whether each is
 * required, and a reader that parses one JSON value into its member. read_record walks a JSON
 * object by key or a JSON array by position against that table. read_from_text first checks the
 * text's outline and parses it strictly, then hands the value to the same walk. Writers build
 * ordered objects member by member and write them compactly, turning any writer exception into
 * none.
 */
#include "connector_records/connector_records.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <span>
#include <utility>

#include "platform/text.hpp"

namespace norva::connectors {
namespace {

using Message = std::optional<std::string>;

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// Builds the message for a value of the wrong JSON kind, such as "invalid type: <description>,
// expected a string", with the description worded by json::describe_unexpected.
Message invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + json::describe_unexpected(value) + ", expected " + std::string(expected);
}

// ---- value kinds -------------------------------------------------------------------

Message read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  const auto& s = v.get_ref<const std::string&>();
  // Text is checked for UTF-8 before it is copied, so a string taken from a read record can be
  // written back by dump.
  if (!text::is_valid_utf8(s)) return std::string("invalid value: string, expected valid UTF-8");
  out = s;
  return std::nullopt;
}

Message read_u64(const Json& v, std::uint64_t& out) {
  // Values built in code may hold a non-negative integer in the signed form.
  if (auto n = json::as_u64(v)) {
    out = *n;
    return std::nullopt;
  }
  // A negative integer has the right kind but falls outside u64, so it gets "invalid value" rather
  // than "invalid type"; floats, strings and the rest fall through to the type message.
  if (v.is_number_integer()) return "invalid value: " + json::describe_unexpected(v) + ", expected u64";
  return invalid_type(v, "u64");
}

Message read_f64(const Json& v, double& out) {
  if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    out = v.get<double>();
  } else {
    return invalid_type(v, "f64");
  }
  return std::nullopt;
}

Message read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// A generic value holds object members in key byte order, however they were given.
Message read_value(const Json& v, Json& out) {
  out = json::sorted_keys(v);
  return std::nullopt;
}

// Requires an object and rebuilds it as a std::map, so members end up in ascending key order
// whatever the input order; each member's value is itself key-sorted, and out is left unchanged on
// failure.
Message read_map(const Json& v, DecodingParameters& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  DecodingParameters map;
  for (auto it = v.begin(); it != v.end(); ++it) map[it.key()] = json::sorted_keys(it.value());
  out = std::move(map);
  return std::nullopt;
}

// The list is built in a local, so out changes only when every element is a valid UTF-8 string;
// the first bad element's message is returned without its index.
Message read_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    std::string s;
    if (auto m = read_text(item, s)) return m;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return std::nullopt;
}

// Null means none whether the key was given as null or left out, since read_record feeds a null
// for an absent optional key; other values are read into a default-constructed T and only then
// moved into out.
template <class T, class F>
Message read_optional(const Json& v, std::optional<T>& out, F read) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto m = read(v, value)) return m;
  out = std::move(value);
  return std::nullopt;
}

// ---- record reading ----------------------------------------------------------------

template <class R>
struct Field {
  // One member of a shape: its JSON key, whether object form may leave it out, and a reader that
  // parses one JSON value straight into the matching member of R and returns a message on failure.
  std::string_view key;
  bool required;
  std::function<Message(const Json&, R&)> read;
};

template <class R>
struct RecordShape {
  std::string_view name;  // "struct X"
  // Kept in the record's declaration order: array form reads element i into fields[i], and the
  // unknown-field message lists keys in this order.
  std::vector<Field<R>> fields;
};

template <class R>
Message read_record(const Json& value, const RecordShape<R>& shape, R& out) {
  const std::size_t n = shape.fields.size();
  // Object form matches members to fields in the order the input gives them, so when two members
  // are bad, the earlier one in the input decides the message.
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (shape.fields[i].key == key) {
          index = i;
          break;
        }
      }
      // An unknown key is refused with the whole key list, e.g. "unknown field `x`, expected one
      // of `error_code`, `event_type`, `tool_action_count`, `filesystem_cleanup_failed`" for a
      // SidecarFailure.
      if (index == n) {
        std::string expected;
        for (std::size_t i = 0; i < n; ++i) expected += (i == 0 ? "" : ", ") + backticked(shape.fields[i].key);
        return "unknown field " + backticked(key) + ", expected one of " + expected;
      }
      // A key already matched is refused instead of being read twice.
      if (seen[index]) return "duplicate field " + backticked(key);
      seen[index] = true;
      if (auto m = shape.fields[index].read(it.value(), out)) return m;
    }
    // Absent fields are checked only after every given member has been read, in field order, so a
    // bad value is reported before a missing field.
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (shape.fields[i].required) return "missing field " + backticked(shape.fields[i].key);
      // An optional field that was not given is none.
      if (auto m = shape.fields[i].read(Json(nullptr), out)) return m;
    }
    return std::nullopt;
  }
  // Array form has no keys: every field, optional ones included, must sit at its position, so an
  // absent optional has to be written as null.
  if (value.is_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      // A short array fails at the first missing position after the earlier elements were read;
      // five elements for ProviderReply give "invalid length 5, expected struct ProviderReply with
      // 8 elements".
      if (i >= value.size()) {
        return "invalid length " + std::to_string(i) + ", expected " + std::string(shape.name) + " with " +
               std::to_string(n) + " elements";
      }
      if (auto m = shape.fields[i].read(value[i], out)) return m;
    }
    // Extra elements are checked only after all n fields read cleanly, so a wrong element is
    // reported ahead of a too-long array.
    if (value.size() > n) {
      return "invalid length " + std::to_string(value.size()) + ", expected fewer elements in array";
    }
    return std::nullopt;
  }
  // Any other kind is refused with the shape's name, e.g. "expected struct ProviderReply".
  return invalid_type(value, shape.name);
}

// Each shape is a function-local static, built once on first use and then shared by every read;
// the field order follows AdapterRequest's declaration because array form depends on it.
const RecordShape<AdapterRequest>& adapter_request_shape() {
  using R = AdapterRequest;
  static const RecordShape<R> shape{
      "struct AdapterRequest",
      {
          {"system_contract", true, [](const Json& v, R& r) { return read_text(v, r.system_contract); }},
          {"payload", true, [](const Json& v, R& r) { return read_value(v, r.payload); }},
          {"response_schema_name", true, [](const Json& v, R& r) { return read_text(v, r.response_schema_name); }},
          {"response_schema", true, [](const Json& v, R& r) { return read_value(v, r.response_schema); }},
          {"max_output_tokens", true, [](const Json& v, R& r) { return read_u64(v, r.max_output_tokens); }},
          {"timeout_seconds", true, [](const Json& v, R& r) { return read_f64(v, r.timeout_seconds); }},
          {"decoding_parameters", true, [](const Json& v, R& r) { return read_map(v, r.decoding_parameters); }},
          {"repair_feedback", false,
           [](const Json& v, R& r) { return read_optional(v, r.repair_feedback, read_text_list); }},
          {"idempotency_key", true, [](const Json& v, R& r) { return read_text(v, r.idempotency_key); }},
      }};
  return shape;
}

// The invocation's keys are camelCase while its nested task keeps snake_case; the task goes
// through the same read_record, so its messages come back with no prefix naming task.
const RecordShape<ConnectorInvocation>& connector_invocation_shape() {
  using R = ConnectorInvocation;
  static const RecordShape<R> shape{
      "struct ConnectorInvocation",
      {
          {"task", true,
           [](const Json& v, R& r) { return read_record(v, adapter_request_shape(), r.task); }},
          {"requiredModelRevision", true, [](const Json& v, R& r) { return read_text(v, r.required_model_revision); }},
          {"providerIdempotencyKey", false,
           [](const Json& v, R& r) { return read_optional(v, r.provider_idempotency_key, read_text); }},
          {"timeoutSeconds", true, [](const Json& v, R& r) { return read_f64(v, r.timeout_seconds); }},
          {"maxOutputTokens", true, [](const Json& v, R& r) { return read_u64(v, r.max_output_tokens); }},
          {"protocolVersion", true, [](const Json& v, R& r) { return read_text(v, r.protocol_version); }},
          {"safetyIdentifier", true, [](const Json& v, R& r) { return read_text(v, r.safety_identifier); }},
      }};
  return shape;
}

// cost_known is required even though the cost and currency may be none.
const RecordShape<ProviderReply>& provider_reply_shape() {
  using R = ProviderReply;
  static const RecordShape<R> shape{
      "struct ProviderReply",
      {
          {"content", true, [](const Json& v, R& r) { return read_value(v, r.content); }},
          {"input_tokens", true, [](const Json& v, R& r) { return read_u64(v, r.input_tokens); }},
          {"output_tokens", true, [](const Json& v, R& r) { return read_u64(v, r.output_tokens); }},
          {"served_provider_model_revision", false,
           [](const Json& v, R& r) { return read_optional(v, r.served_provider_model_revision, read_text); }},
          {"provider_reported_model_identifier", false,
           [](const Json& v, R& r) { return read_optional(v, r.provider_reported_model_identifier, read_text); }},
          {"cost_known", true, [](const Json& v, R& r) { return read_bool(v, r.cost_known); }},
          {"estimated_customer_cost", false,
           [](const Json& v, R& r) { return read_optional(v, r.estimated_customer_cost, read_f64); }},
          {"currency", false, [](const Json& v, R& r) { return read_optional(v, r.currency, read_text); }},
      }};
  return shape;
}

// Only error_code is required; a report with just that key reads with the other three members
// none.
const RecordShape<SidecarFailure>& sidecar_failure_shape() {
  using R = SidecarFailure;
  static const RecordShape<R> shape{
      "struct SidecarFailure",
      {
          {"error_code", true, [](const Json& v, R& r) { return read_text(v, r.error_code); }},
          {"event_type", false, [](const Json& v, R& r) { return read_optional(v, r.event_type, read_text); }},
          {"tool_action_count", false,
           [](const Json& v, R& r) { return read_optional(v, r.tool_action_count, read_u64); }},
          {"filesystem_cleanup_failed", false,
           [](const Json& v, R& r) { return read_optional(v, r.filesystem_cleanup_failed, read_bool); }},
      }};
  return shape;
}

template <class R>
RecordResult<R> read_from_value(const Json& value, const RecordShape<R>& shape) {
  R record{};
  if (auto m = read_record(value, shape, record)) return std::unexpected(RecordReadError{*m});
  return record;
}

// ---- reading from text -------------------------------------------------------------

void locate(std::string_view text, std::size_t offset, RecordReadError& error) {
  error.line = 1;
  error.column = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  // An offset right after a newline would give column 0; it becomes 1 so a located error always
  // has a 1-based column.
  if (error.column == 0) error.column = 1;
}

// Only these four characters are skipped before the first value, matching JSON's white space.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class R>
RecordResult<R> read_from_text(std::string_view text, const RecordShape<R>& shape) {
  std::size_t first = 0;
  while (first < text.size() && is_json_space(text[first])) ++first;
  if (first == text.size()) {
    RecordReadError e{"EOF while parsing a value"};
    locate(text, text.size(), e);
    return std::unexpected(std::move(e));
  }
  if (text[first] != '{' && text[first] != '[') {
    RecordReadError e{"invalid type: expected " + std::string(shape.name)};
    locate(text, first + 1, e);
    return std::unexpected(std::move(e));
  }
  // The record itself is the first level of the nesting budget; its own keys may
  // appear once, while inside JSON value fields a repeated key keeps its last value.
  auto document = json::read_strict_detailed(text, {json::kMaxDepth, json::DuplicateKeys::refuse_at_top_level});
  // Duplicate keys and too-deep nesting are reported without a position; trailing text and other
  // syntax errors are located at the parser's offset.
  if (!document) {
    const json::ReadFailure& failure = document.error();
    switch (failure.error) {
      case json::ReadError::duplicate_key:
        return std::unexpected(RecordReadError{"duplicate field " + backticked(failure.key)});
      case json::ReadError::too_deep:
        return std::unexpected(RecordReadError{"recursion limit exceeded"});
      default: {
        RecordReadError e{failure.error == json::ReadError::trailing_text ? "trailing characters" : "syntax error"};
        locate(text, failure.offset, e);
        return std::unexpected(std::move(e));
      }
    }
  }
  // Errors from here on come from the value walk and carry no line or column.
  return read_from_value(*document, shape);
}

// ---- writing -----------------------------------------------------------------------

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Keys are inserted in declaration order, which the ordered object keeps when written; generic
// members are re-sorted so the output matches what the readers store.
Json adapter_request_object(const AdapterRequest& t) {
  Json o = Json::object();
  o["system_contract"] = t.system_contract;
  o["payload"] = json::sorted_keys(t.payload);
  o["response_schema_name"] = t.response_schema_name;
  o["response_schema"] = json::sorted_keys(t.response_schema);
  o["max_output_tokens"] = t.max_output_tokens;
  o["timeout_seconds"] = t.timeout_seconds;
  Json params = Json::object();
  // The map's keys are unique: append them without ordered_json's scan for an equal
  // key, which would make a wide map quadratic to write.
  auto& members = static_cast<Json::object_t::Container&>(*params.get_ptr<Json::object_t*>());
  members.reserve(t.decoding_parameters.size());
  for (const auto& [k, v] : t.decoding_parameters) members.emplace_back(k, json::sorted_keys(v));
  o["decoding_parameters"] = std::move(params);
  // None is written as an explicit null, so the key is always present and both read forms take it
  // back as none.
  if (t.repair_feedback) {
    Json list = Json::array();
    for (const auto& s : *t.repair_feedback) list.push_back(s);
    o["repair_feedback"] = std::move(list);
  } else {
    o["repair_feedback"] = nullptr;
  }
  o["idempotency_key"] = t.idempotency_key;
  return o;
}

// Doubles in their shortest round-trip form with a fractional part (600.0), non-finite
// ones as null; strings that are not UTF-8 are refused.
std::optional<std::string> dump(const Json& value) {
  // Any exception from the writer becomes none, which callers see as a record that cannot be
  // written.
  try {
    return json::write_compact(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string RecordReadError::describe() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

RecordResult<ConnectorInvocation> read_connector_invocation(const Json& value) {
  return read_from_value(value, connector_invocation_shape());
}

std::optional<std::string> write_connector_invocation(const ConnectorInvocation& invocation) {
  Json o = Json::object();
  // The task is nested as its own nine-key object, followed by the remaining six keys in
  // declaration order.
  o["task"] = adapter_request_object(invocation.task);
  o["requiredModelRevision"] = invocation.required_model_revision;
  o["providerIdempotencyKey"] = optional_text(invocation.provider_idempotency_key);
  o["timeoutSeconds"] = invocation.timeout_seconds;
  o["maxOutputTokens"] = invocation.max_output_tokens;
  o["protocolVersion"] = invocation.protocol_version;
  o["safetyIdentifier"] = invocation.safety_identifier;
  return dump(o);
}

RecordResult<ProviderReply> read_provider_reply(std::string_view text) {
  return read_from_text(text, provider_reply_shape());
}

RecordResult<ProviderReply> read_provider_reply_value(Json value) {
  return read_from_value(value, provider_reply_shape());
}

// A none member becomes null so all eight keys always appear; a non-finite cost stays a number
// here and dump writes it as null.
Json provider_reply_to_ordered_object(const ProviderReply& reply) {
  Json o = Json::object();
  o["content"] = json::sorted_keys(reply.content);
  o["input_tokens"] = reply.input_tokens;
  o["output_tokens"] = reply.output_tokens;
  o["served_provider_model_revision"] = optional_text(reply.served_provider_model_revision);
  o["provider_reported_model_identifier"] = optional_text(reply.provider_reported_model_identifier);
  o["cost_known"] = reply.cost_known;
  o["estimated_customer_cost"] = reply.estimated_customer_cost ? Json(*reply.estimated_customer_cost) : Json(nullptr);
  o["currency"] = optional_text(reply.currency);
  return o;
}

std::optional<std::string> write_provider_reply(const ProviderReply& reply) {
  return dump(provider_reply_to_ordered_object(reply));
}

Json provider_reply_to_value(const ProviderReply& reply) {
  Json o = provider_reply_to_ordered_object(reply);
  // A non-finite cost is set to null here because this value is passed on without going through
  // dump; sorted_keys then puts the members in key byte order.
  if (reply.estimated_customer_cost && !std::isfinite(*reply.estimated_customer_cost)) {
    o["estimated_customer_cost"] = nullptr;
  }
  return json::sorted_keys(o);
}

RecordResult<SidecarFailure> read_sidecar_failure(std::string_view text) {
  return read_from_text(text, sidecar_failure_shape());
}

}  // namespace norva::connectors
