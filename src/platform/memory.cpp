#include "platform/memory.hpp"

#include <malloc.h>

namespace norva::platform {

void keep_freed_memory_for_reuse() {
  // Up to 32 MiB per block from the heap (a 4 MiB envelope is some 5.6 MiB of Base64
  // text), and up to 128 MiB of free heap kept before any is given back.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

}  // namespace norva::platform
