#pragma once
// The long time limits of the Codex runtime in one place, so that tests can run every
// path with short ones. The defaults are the product's values.
#include <chrono>

namespace norva::codex {

struct CodexLimits {
  std::chrono::nanoseconds home_command = std::chrono::seconds(40);    // customer-home runs
  std::chrono::nanoseconds logout = std::chrono::seconds(45);          // "logout" runs
  std::chrono::nanoseconds session_close = std::chrono::seconds(75);   // orderly session close
  std::chrono::nanoseconds capability = std::chrono::seconds(120);     // "capability" runs
  std::chrono::nanoseconds prepare = std::chrono::seconds(180);        // "prepare" exchanges
  std::chrono::nanoseconds max_exchange = std::chrono::seconds(14460);  // longest exchange accepted
};

// The limits in force (the defaults unless a test replaced them).
CodexLimits codex_limits();
// Tests only: replaces the limits for the whole process.
void set_codex_limits_for_testing(const CodexLimits& limits);

}  // namespace norva::codex
