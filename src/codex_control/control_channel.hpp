#pragma once
// The control channel of a customer-runtime sidecar: one compact JSON request line out
// on its standard input, one reply line back on its standard output, strictly one at
// a time and under a time-out. A failed exchange closes the channel for good.
//
// Request: {"id","method","turn"} with keys in byte order (at most 4,194,304 bytes
// before the line feed). Reply: one JSON object of exactly "id" (equal to the
// request's) and either "result" or "error_code" (11 to 130 characters, "connector_"
// then lower-case letters, digits and "_"), at most 4,194,304 bytes before its line feed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codex_control/diagnostics.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "connector_records/connector_records.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace norva::codex {

enum class WriteOutcome { ok, failed, timeout };

// Writes every byte to a pipe before the deadline (none: no deadline). SIGPIPE is
// blocked on the calling thread for the write and a pending one is taken back, so a
// sidecar that closed its input gives a write error, not the end of this process. The
// pipe is left non-blocking.
WriteOutcome write_all(int fd, std::string_view bytes, std::optional<Deadline> deadline);

using json::Json;

inline constexpr std::string_view kControlClosed = "connector_codex_control_closed";
inline constexpr std::string_view kControlInvalid = "connector_codex_control_invalid";
inline constexpr std::string_view kControlTimeout = "connector_codex_control_timeout";
inline constexpr std::string_view kTurnResponseInvalid = "connector_turn_response_invalid";

inline constexpr std::size_t kMaxControlLine = 4194304;
inline constexpr std::size_t kOutputBufferSize = 8192;
inline constexpr std::uint64_t kMaxControlId = 9007199254740991ULL;  // 2^53 - 1

// Our own buffered reader over a pipe: bytes after a line stay for the next one.
class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(files::UniqueFd fd) : fd_(std::move(fd)) {}

  enum class Failure { invalid, timeout };
  // The bytes before the next line feed (which is consumed). More than `max_bytes`
  // before it, the end of output or a read error is `invalid`; the deadline `timeout`.
  std::expected<std::string, Failure> read_line(std::optional<Deadline> deadline, std::size_t max_bytes);

  // Bytes read but not yet handed out.
  std::size_t buffered() const { return buffer_.size() - start_; }
  void discard_buffer();
  files::UniqueFd& fd() { return fd_; }

 private:
  files::UniqueFd fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A running customer-runtime sidecar with its channel and diagnostics file. Discarding
// the record kills the sidecar (and its process group) if it still runs.
struct CodexSidecarProcess {
  process::Child child;
  files::UniqueFd input;  // none once the channel is closed
  LineReader output;
  CodexDiagnosticsFile diagnostics;
  std::uint64_t next_request_id = 1;
  bool channel_closed = false;
};

// One request and its reply under `time_limit`, recorded as "request_start" and
// "request_end". `turn` is given for "prepare" and "exchange". Errors:
// "connector_codex_control_closed", "connector_codex_control_invalid",
// "connector_codex_control_timeout", a diagnostics error, or the sidecar's error_code.
Result<Json> codex_control_exchange(CodexSidecarProcess& process, std::chrono::nanoseconds time_limit,
                                    std::string_view method, const std::optional<Json>& turn);

// One request and its reply, without diagnostics; within `deadline`.
Result<Json> codex_control_request(CodexSidecarProcess& process, std::uint64_t id, std::string_view method,
                                   const std::optional<Json>& turn, std::optional<Deadline> deadline);

// The result of an "exchange" as the turn's reply.
Result<connectors::ProviderReply> parse_codex_turn_result(const Json& result);

inline ErrorCode codex_control_invalid() { return ErrorCode(kControlInvalid); }

// The rule of a reply's "error_code".
bool is_control_error_code(std::string_view code);

}  // namespace norva::codex
