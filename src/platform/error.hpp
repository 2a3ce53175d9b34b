#pragma once
// The one failure value that crosses layers: a snake_case error code. Operating-system
// errors and parser messages are dropped where they happen and never become a code.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace norva {

class ErrorCode {
 public:
  explicit ErrorCode(std::string code) : code_(std::move(code)) {}
  explicit ErrorCode(const char* code) : code_(code) {}
  explicit ErrorCode(std::string_view code) : code_(code) {}

  const std::string& str() const noexcept { return code_; }
  std::string_view view() const noexcept { return code_; }

  friend bool operator==(const ErrorCode& a, const ErrorCode& b) = default;
  friend bool operator==(const ErrorCode& a, std::string_view b) { return a.code_ == b; }

 private:
  std::string code_;
};

template <class T>
using Result = std::expected<T, ErrorCode>;

// Void results read better as Status.
using Status = std::expected<void, ErrorCode>;

inline std::unexpected<ErrorCode> fail(std::string_view code) { return std::unexpected<ErrorCode>(ErrorCode(code)); }
inline std::unexpected<ErrorCode> fail(const ErrorCode& code) { return std::unexpected<ErrorCode>(code); }

}  // namespace norva

// Propagates the error of an expression of type Result<T>/Status.
#define NORVA_TRY(expr)                                                      \
  do {                                                                       \
    auto&& norva_try_result_ = (expr);                                       \
    if (!norva_try_result_) return ::norva::fail(norva_try_result_.error()); \
  } while (false)
