#pragma once
// The web UI of this build as the generator wrote it (see tools/embed_assets.cpp).
#include <cstddef>

namespace norva::app_context::generated {

struct EmbeddedFile {
  const char* key;
  const unsigned char* data;  // one complete Brotli stream
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
// "'sha256-<base64>'" of the decoded script bundle.
extern const char kScriptHash[];

}  // namespace norva::app_context::generated
