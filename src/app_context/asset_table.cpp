/*
 * Serves the compiled-in web UI table. get looks a key up by linear scan and decodes its whole
 * Brotli stream on every call. policy_sources builds a page's hash list by copying the global
 * hashes and then appending that page's own.
 */
#include "app_context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace norva::app_context {

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream) {
  // Sets the size of each input slice and of the output buffer that is drained into out.
  constexpr std::size_t kWindow = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Reserves the compressed size as a first guess; the output grows beyond it as needed.
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> window{};
  std::size_t offset = 0;
  for (;;) {
    // Offers at most 4096 bytes from offset; bytes the decoder leaves unconsumed are offered again
    // in the next round.
    std::size_t take = std::min(kWindow, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t available_in = take;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // While the decoder reports that the window is full, the window is emptied into out and
    // decoding resumes on the same input.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t* next_out = window.data();
      std::size_t available_out = window.size();
      result =
          BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      // Appends exactly the bytes written in this pass, from the window start up to next_out.
      out.insert(out.end(), window.data(), next_out);
      if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    }
    // available_in is what the decoder left, so only consumed bytes advance offset: 4096 offered
    // with 100 left moves offset by 3996.
    offset += take - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // One stream and nothing after it: trailing bytes mean the entry is damaged.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    // Needs more input: a stream that ends here is truncated.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  // When keys repeat, the first entry wins.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.key == key; });
  if (it == entries_.end()) return std::nullopt;
  // A stream that fails to decode also gives none, so callers cannot tell it apart from an unknown
  // key.
  return decode_brotli(it->compressed);
}

std::vector<CspHashSource> AssetTable::policy_sources(std::string_view key) const {
  std::vector<CspHashSource> sources(global_.begin(), global_.end());
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](const PageHashes& p) { return p.key == key; });
  // A key with no page entry gets the global hashes only.
  if (it != pages_.end()) sources.insert(sources.end(), it->sources.begin(), it->sources.end());
  return sources;
}

}  // namespace norva::app_context
