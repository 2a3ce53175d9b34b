/*
 * Converts bytes to standard Base64 with "=" padding and back, rejecting any text that is not the
 * exact encoding of some bytes. A table built at compile time maps each character to its 6-bit
 * value or -1, so decode converts and validates in one lookup. Encode packs three bytes into 24
 * bits and emits four characters per group. Decode handles the padded last group separately so
 * that its unused bits can be checked.
 */
#include "platform/base64.hpp"

#include <array>

namespace norva::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 64 alphabet characters map to their index ('A' gives 0, '/' gives 63). Every other byte, "="
// included, maps to -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte fills only two characters, so "==" follows; two leftover bytes fill three
  // characters and one "=". For example, "A" (0x41) encodes as "QQ==".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  // Padding can only be the last one or two characters; anywhere else "=" is not in
  // the alphabet and fails the group it is in.
  const std::size_t pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] != '=' ? 1 : 2;
  // Each group gives three bytes, less one per padding character: "QQ==" gives 1*3-2 = 1 byte.
  std::vector<std::uint8_t> out(groups * 3 - pad);
  std::uint8_t* o = out.data();
  // Every group but the last: four alphabet characters. The table gives -1 outside the
  // alphabet, so one OR over all values tells whether any was outside.
  std::int32_t seen = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::int32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    seen |= a | b | c | d;
    const auto n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                   (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  // Checked once after the loop, so a bad character in any earlier group rejects the whole text
  // and the partly written output is dropped.
  if (seen < 0) return std::nullopt;
  // The last group, with its padding and zero trailing bits.
  std::uint32_t v[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < 4 - pad; ++j) {
    if (kTable[in[j]] < 0) return std::nullopt;
    v[j] = static_cast<std::uint32_t>(kTable[in[j]]);
  }
  // Only the canonical encoding is accepted: with "==" the low four bits of v[1] carry no data and
  // must be zero. "QQ==" passes because Q is 16, while "QR==" fails.
  if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
  if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  o[0] = static_cast<std::uint8_t>(n >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(n >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(n);
  return out;
}

}  // namespace norva::base64
