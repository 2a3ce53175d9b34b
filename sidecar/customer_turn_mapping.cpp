/*
 * Translates between Responses-style conversation items and the plain text and JSON the CLI works
 * with. render_input_items and describe_tools build a turn's prompt text, and answer_schema wraps
 * the caller's output schema in an envelope of final_answer and function_calls when functions are
 * offered. output_items then parses the CLI's answer into function_call items or a single
 * assistant message, and responses_content wraps those items with token usage into a completed
 * response body. Item ids are random hex from crypto::random_bytes.
 */
#include "sidecar/customer_turn_mapping.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "platform/crypto.hpp"

namespace norva::sidecar {

namespace {

std::string random_hex(std::size_t bytes) {
  std::array<std::uint8_t, 16> raw{};
  // At most 16 random bytes; a request for 12 gives 24 hex characters.
  const std::size_t n = std::min(bytes, raw.size());
  // If random bytes cannot be had, the id falls back to "0", giving for example "fc_0".
  if (!crypto::random_bytes(std::span(raw.data(), n))) return "0";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Writes the high nibble first, then the low nibble.
    out.push_back(kHex[raw[i] >> 4]);
    out.push_back(kHex[raw[i] & 15]);
  }
  return out;
}

std::string content_text(const Json& content) {
  // String content is used as it stands. Array parts with a string text are joined by line feeds;
  // other parts become sorted JSON; any other content gives empty text.
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (!text.empty()) text += "\n";
        text += part["text"].get<std::string>();
      } else {
        if (!text.empty()) text += "\n";
        text += json::write_compact_sorted(part);
      }
    }
  }
  return text;
}

}  // namespace

std::string render_input_items(const Json& items, std::size_t from) {
  std::string text;
  // Starts at from, so items the CLI thread already holds are skipped; the rendered items are
  // separated by blank lines.
  for (std::size_t i = from; i < items.size(); ++i) {
    const Json& item = items[i];
    std::string part;
    const std::string type = item.value("type", std::string());
    if (type == "function_call_output") {
      part = "Result of function call " + item.value("call_id", std::string()) + ":\n";
      // A missing output is rendered from a null Json value, not left out.
      const Json& output = item.contains("output") ? item["output"] : Json();
      part += output.is_string() ? output.get<std::string>() : json::write_compact_sorted(output);
    } else if (item.contains("role") && item.contains("content")) {
      part = content_text(item["content"]);
    } else {
      // Items that are neither results nor role messages are passed on as sorted JSON.
      part = json::write_compact_sorted(item);
    }
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

std::string describe_tools(const Json& tools) {
  if (!tools.is_array() || tools.empty()) return {};
  std::string text =
      "Functions you may ask for. You cannot run them yourself: to call one, answer with "
      "\"function_calls\" (each with the function's name and its arguments as a JSON object "
      "text) and \"final_answer\" null; the results come back in the next message. When you "
      "have the final answer, give it in \"final_answer\" with \"function_calls\" empty.\n";
  for (const auto& tool : tools) {
    // A missing name or description becomes empty text, not an error.
    text += "\n- " + tool.value("name", std::string()) + ": " + tool.value("description", std::string());
    if (tool.contains("parameters")) text += "\n  parameters schema: " + json::write_compact_sorted(tool["parameters"]);
  }
  return text;
}

Json answer_schema(const Json& format_schema, const Json& tools) {
  if (!tools.is_array() || tools.empty()) return format_schema;
  Json names = Json::array();
  // For example, tools named a and b restrict every call's name to the enum ["a","b"].
  for (const auto& tool : tools) names.push_back(tool.value("name", std::string()));
  Json call = {{"type", "object"},
               {"additionalProperties", false},
               {"required", Json::array({"name", "arguments"})},
               {"properties", {{"name", {{"type", "string"}, {"enum", names}}}, {"arguments", {{"type", "string"}}}}}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"final_answer", "function_calls"})},
              {"properties",
               {{"final_answer", {{"anyOf", Json::array({format_schema, Json{{"type", "null"}}})}}},
                {"function_calls", {{"type", "array"}, {"items", call}}}}}};
}

Result<Json> output_items(const std::string& answer_text, bool with_tools) {
  auto answer = json::read_strict(answer_text);
  if (!answer || !answer->is_object()) return fail("connector_provider_response_invalid");
  Json output = Json::array();
  Json final_answer = *answer;
  if (with_tools) {
    const Json* calls = answer->contains("function_calls") ? &(*answer)["function_calls"] : nullptr;
    // A non-empty list of calls wins, and final_answer is then ignored.
    if (calls && calls->is_array() && !calls->empty()) {
      for (const auto& call : *calls) {
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string() || !call.contains("arguments") ||
            !call["arguments"].is_string()) {
          return fail("connector_provider_response_invalid");
        }
        // The arguments must parse to an object, but the original string is forwarded unchanged.
        auto args = json::read_strict(call["arguments"].get<std::string>());
        if (!args || !args->is_object()) return fail("connector_provider_response_invalid");
        output.push_back(Json{{"type", "function_call"},
                              {"id", "fc_" + random_hex(12)},
                              {"call_id", "call_" + random_hex(12)},
                              {"name", call["name"]},
                              {"arguments", call["arguments"]},
                              {"status", "completed"}});
      }
      return output;
    }
    // With no calls, final_answer must be an object.
    if (!answer->contains("final_answer") || !(*answer)["final_answer"].is_object()) {
      return fail("connector_provider_response_invalid");
    }
    final_answer = (*answer)["final_answer"];
  }
  // Without tools the whole answer becomes the message text; either way it is re-serialized
  // compact.
  Json text_part = {
      {"type", "output_text"}, {"text", json::write_compact(final_answer)}, {"annotations", Json::array()}};
  output.push_back(Json{{"type", "message"},
                        {"id", "msg_" + random_hex(12)},
                        {"role", "assistant"},
                        {"status", "completed"},
                        {"content", Json::array({text_part})}});
  return output;
}

Json responses_content(Json output, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return Json{{"status", "completed"},
              {"output", std::move(output)},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

}  // namespace norva::sidecar
