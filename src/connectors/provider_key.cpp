/*
 * Reads the OpenAI key from the credential store and rejects it when it is absent or blank.
 * Blankness is judged by decoding the text as UTF-8 one scalar value at a time and testing each
 * value against the White_Space set. require_provider_key performs the same read and drops the
 * key, so presence is its only result.
 */
#include "connectors/provider_key.hpp"

#include <cstdint>

#include "credentials/credential_store.hpp"

namespace norva::connectors {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at s[i]; none for anything else.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // For lead bytes E0, ED, F0 and F4, the allowed range of the second byte is narrowed. This
    // rejects overlong forms, surrogates and values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text decodes to none. For example, a lone C3 as the
    // last byte gives none.
    if (i + k >= s.size()) return std::nullopt;
    const std::uint8_t d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (d & 0x3F);
  }
  i += need + 1;
  return cp;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_at(text, i);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

Result<std::string> read_provider_key() {
  auto stored = credentials::read_stored_secret(credentials::kOpenaiKeyName);
  if (!stored) return fail(stored.error());
  // A stored value that is empty or only white space counts as missing. Text containing bytes that
  // are not valid UTF-8 is not blank, so it is returned as the key.
  if (!stored->has_value() || is_blank_text(**stored)) return fail(kCredentialMissing);
  return std::move(**stored);
}

Status require_provider_key() {
  auto key = read_provider_key();
  if (!key) return fail(key.error());
  return {};
}

}  // namespace norva::connectors
