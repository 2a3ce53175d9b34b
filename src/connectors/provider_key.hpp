#pragma once
// The user's OpenAI API key as the connectors see it: read from the credential store on
// every call, judged blank or not, and never handed further than the request header.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace norva::connectors {

inline constexpr std::string_view kCredentialMissing = "connector_credential_missing";

// True when the text is empty or made only of characters with the Unicode White_Space
// property (not just ASCII white space: U+00A0, U+2028, U+3000 ... count as well).
// Bytes that are not valid UTF-8 are not white space.
bool is_blank_text(std::string_view text);

// Presence check of the stored key: success, "connector_credential_missing", or the
// credential store's error unchanged. The key itself is dropped before returning.
Status require_provider_key();

// The stored key exactly as stored (not trimmed), when it is not blank. Errors as for
// require_provider_key. Holders keep it only for one request.
Result<std::string> read_provider_key();

}  // namespace norva::connectors
