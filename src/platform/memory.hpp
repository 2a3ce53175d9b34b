#pragma once
// How the process keeps freed memory.

namespace norva::platform {

// Large buffers (payloads, envelopes and their texts of megabytes) come from and go
// back to the heap instead of fresh mappings that are handed back at once: otherwise
// every call faults each page of them in again, which costs more than the work on the
// bytes. Called once at start-up, before other threads run.
void keep_freed_memory_for_reuse();

}  // namespace norva::platform
