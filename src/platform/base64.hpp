#pragma once
// Standard Base64 of RFC 4648 with "=" padding, decoded strictly: canonical padding,
// zero trailing bits, no white space, no URL-safe alphabet. OpenSSL's decoder is lax,
// so this one is ours.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norva::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// Length of the decoded bytes of a text of this length, for checks before decoding.
constexpr std::size_t decoded_upper_bound(std::size_t text_length) { return text_length / 4 * 3; }

}  // namespace norva::base64
