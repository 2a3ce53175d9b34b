#pragma once
// Runs one function on a thread of its own with a chosen stack size and joins it.
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace norva::platform {

struct ThreadFailure {
  enum class Kind { start_failed, panicked } kind;
  std::string description;  // the start error's text, or the exception's message
};

// Starts `body` on a new thread named `name` with `stack_bytes` of stack, waits for
// it and returns its result. An exception escaping `body` is reported as panicked.
std::expected<void, ThreadFailure> run_on_thread(std::size_t stack_bytes, const char* name,
                                                 const std::function<void()>& body);

template <class T>
std::expected<T, ThreadFailure> run_on_thread_with_result(std::size_t stack_bytes, const char* name,
                                                          const std::function<T()>& body) {
  std::optional<T> result;
  auto r = run_on_thread(stack_bytes, name, [&] { result.emplace(body()); });
  if (!r) return std::unexpected(r.error());
  return std::move(*result);
}

}  // namespace norva::platform
