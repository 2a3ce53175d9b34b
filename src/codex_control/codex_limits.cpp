/*
 * Keeps one process-wide set of limits behind a mutex; each call returns a copy, so callers hold
 * steady values.
 */
#include "codex_control/codex_limits.hpp"

#include <mutex>

namespace norva::codex {
namespace {

std::mutex limits_mutex;
CodexLimits current_limits;

}  // namespace

CodexLimits codex_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

void set_codex_limits_for_testing(const CodexLimits& limits) {
  std::lock_guard lock(limits_mutex);
  current_limits = limits;
}

}  // namespace norva::codex
