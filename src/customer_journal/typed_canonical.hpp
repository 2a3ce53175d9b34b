#pragma once
// The typed canonical encoding of a JSON value and its SHA-256: every value spelled as
// a self-delimiting ASCII text that carries its type and lengths, so equal values (numbers
// taken as doubles) encode alike whatever their member order, white space or escapes.
// The web UI computes the same encoding; the two must agree byte for byte.
#include <string>

#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::customer {

// Feeds the encoding into `state` token by token; "connector_journal_invalid" for a
// number it refuses (not finite, or an integral value beyond 2^53 - 1 in magnitude).
// On failure the state holds part of the encoding and must be discarded.
Status canonical_json_sha256(digest::Sha256Stream& state, const json::Json& value);
// The 64 lower-case hex digits of the response checksum of a value.
Result<std::string> response_checksum(const json::Json& value);
// The encoding as text (tests and tools; the checksum never holds it whole).
Result<std::string> typed_canonical_encoding(const json::Json& value);

}  // namespace norva::customer
