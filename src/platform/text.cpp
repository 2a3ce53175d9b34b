/*
 * Validates UTF-8 and converts bytes to UTF-8 with replacements, both driven by valid_sequence(),
 * which checks one sequence against the well-formed byte ranges.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <cstring>

namespace norva::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 together with the length of the
// maximal invalid subpart in `skip`.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF are refused, since they start only overlong forms or values
  // above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 needs a second byte of at least A0 to exclude overlong forms; ED allows at most 9F to
    // exclude surrogates; F0 and F4 bound four-byte forms the same way.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text counts as one invalid subpart covering what is
    // there: a trailing E2 82 gives skip 2.
    if (i + k >= s.size()) {
      skip = k;
      return 0;
    }
    std::uint8_t d = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      skip = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, skip = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, eight bytes at a time: long texts are mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // A set high bit in any of the eight bytes ends the fast path, and valid_sequence() checks
      // from there.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    std::size_t n = valid_sequence(bytes, i, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, skip = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, skip);
    if (n == 0) {
      // One replacement character per invalid subpart: E2 41 gives U+FFFD, then "A" is read again
      // as ASCII.
      out.append("\xEF\xBF\xBD");
      i += skip;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_to_utf8(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace norva::text
