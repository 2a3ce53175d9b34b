#pragma once
// The long time limits of the Codex runtime in one place, so that tests can run every
// path with short ones. The defaults are the product's values.
#include <chrono>

namespace norva::codex {

struct CodexLimits {
  std::chrono::nanoseconds status = std::chrono::seconds(40);          // "status" runs
  std::chrono::nanoseconds login = std::chrono::seconds(615);          // a sign-in, from its start message
  std::chrono::nanoseconds login_grace = std::chrono::seconds(15);     // after a cancel line; the exit wait
  std::chrono::nanoseconds run_margin = std::chrono::seconds(5);       // added to a "run"'s own time-out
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
