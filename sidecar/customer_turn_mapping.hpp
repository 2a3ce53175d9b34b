#pragma once
// How a customer turn (a Responses request body) becomes a Codex turn, and how the
// Codex answer becomes Responses-style content. The turn's own function tools are not
// CLI tools: the model asks for them through the output schema, and such an answer
// becomes Responses "function_call" items.
#include <cstddef>
#include <string>

#include "sidecar/engine.hpp"

namespace norva::sidecar {

// The input items from `from` on, as one text for the model.
std::string render_input_items(const Json& items, std::size_t from);
// The turn's function tools described for the model; empty for no tools.
std::string describe_tools(const Json& tools);
// The schema the model answers: the turn's own schema, or with tools a wrapper that
// holds either the final answer or the function calls.
Json answer_schema(const Json& format_schema, const Json& tools);
// The Responses output items for the model's answer text.
Result<Json> output_items(const std::string& answer_text, bool with_tools);
// {"status":"completed","output":...,"usage":{...}}
Json responses_content(Json output, std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace norva::sidecar
