/*
 * Carries the line-based JSON control protocol to a running sidecar. write_all sends bytes before
 * a deadline, and a closed pipe cannot raise SIGPIPE on this thread. LineReader collects
 * newline-ended replies up to a size cap. codex_control_request sends one request and checks its
 * reply. codex_control_exchange adds request ids and diagnostics events around it and closes the
 * channel after any failure, after which every exchange on that process fails.
 * parse_codex_turn_result checks that a turn's result has the expected fields and size.
 */
#include "codex_control/control_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "codex_control/codex_limits.hpp"
#include "platform/text.hpp"

namespace norva::codex {
namespace {

int poll_wait_ms(std::optional<Deadline> deadline) {
  // Without a deadline poll waits in one-minute steps, and the callers loop.
  if (!deadline) return 60 * 1000;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Deadline::clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
}

// Without a deadline nothing ever passes.
bool passed(std::optional<Deadline> deadline) { return deadline && Deadline::clock::now() >= *deadline; }

bool is_non_negative_int(const Json& value) { return json::as_u64(value).has_value(); }

}  // namespace

// Blocks SIGPIPE for this thread so that a write to a closed pipe returns EPIPE instead of
// delivering the signal. It notes whether SIGPIPE was already pending, so that it consumes only
// one raised by its own writes.
WriteOutcome write_all(int fd, std::string_view bytes, std::optional<Deadline> deadline) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;

  // Non-blocking, so that a sidecar that stops reading cannot hold us past the deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  // The descriptor is left non-blocking after a successful setup.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return WriteOutcome::failed;
  }
  WriteOutcome outcome = WriteOutcome::ok;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (passed(deadline)) {
        outcome = WriteOutcome::timeout;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, poll_wait_ms(deadline));
      continue;
    }
    // Covers EPIPE from a sidecar that closed its input.
    outcome = WriteOutcome::failed;  // an error, or a write that took nothing
    break;
  }

  // A SIGPIPE that appeared during the writes is taken with a zero-timeout sigtimedwait, so
  // restoring the mask does not deliver it.
  if (!was_pending) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return outcome;
}

bool is_control_error_code(std::string_view code) {
  // The "connector_" prefix is 10 characters, so the minimum of 11 demands at least one more:
  // "connector_x" passes, while "connector_" and "connector_Auth" fail.
  if (code.size() < 11 || code.size() > 130 || !code.starts_with("connector_")) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

void LineReader::discard_buffer() {
  buffer_.clear();
  start_ = 0;
}

// buffer_ holds the bytes read, start_ marks the first unconsumed one, and scanned skips bytes
// already searched for a newline. The line is returned without its "\n".
std::expected<std::string, LineReader::Failure> LineReader::read_line(std::optional<Deadline> deadline,
                                                                      std::size_t max_bytes) {
  std::size_t scanned = start_;
  while (true) {
    const auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      // The limit applies to the line without its newline.
      if (newline - start_ > max_bytes) return std::unexpected(Failure::invalid);
      std::string line = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      // Resetting when everything is consumed keeps buffer_ from growing.
      if (start_ == buffer_.size()) discard_buffer();
      return line;
    }
    // An unfinished line already over the limit fails without waiting for its newline.
    if (buffer_.size() - start_ > max_bytes) return std::unexpected(Failure::invalid);
    scanned = buffer_.size();
    // With no descriptor, only lines already buffered can be returned.
    if (!fd_) return std::unexpected(Failure::invalid);
    if (start_ > 0) {
      // Keep the buffer from growing with consumed bytes.
      buffer_.erase(0, start_);
      // scanned moves with the erase so it still points just past the searched bytes.
      scanned -= start_;
      start_ = 0;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_wait_ms(deadline));
    if (ready < 0 && errno != EINTR) return std::unexpected(Failure::invalid);
    if (ready > 0) {
      char chunk[kOutputBufferSize];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      // End of output is a failure even when part of a line is buffered.
      if (n == 0) return std::unexpected(Failure::invalid);
      // EINTR and EAGAIN fall through to the deadline check.
      if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(Failure::invalid);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;  // look at what arrived before the deadline
      }
    }
    // The deadline is tested only after a round that added nothing.
    if (passed(deadline)) return std::unexpected(Failure::timeout);
  }
}

Result<Json> codex_control_request(CodexSidecarProcess& process, std::uint64_t id, std::string_view method,
                                   const std::optional<Json>& turn, std::optional<Deadline> deadline) {
  // Ids run from 1 to kMaxControlId.
  if (id < 1 || id > kMaxControlId) return fail(kControlInvalid);
  const bool carries_turn = method == "prepare" || method == "exchange";
  // Exactly three forms are accepted: "prepare" or "exchange" with a turn, and "close" without
  // one; "status" without a turn fails.
  if (turn.has_value() != carries_turn || (!turn && method != "close")) return fail(kControlInvalid);

  Json request = Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  if (turn) request["turn"] = *turn;
  std::string line;
  try {
    // Written compact with sorted keys; a serialization exception counts as invalid.
    line = json::write_compact_sorted(request);
  } catch (const std::exception&) {
    return fail(kControlInvalid);
  }
  // Checked before the newline is added, matching the limit read_line applies to replies.
  if (line.size() > kMaxControlLine) return fail(kControlInvalid);
  line.push_back('\n');
  if (!process.input) return fail(kControlInvalid);
  switch (write_all(process.input.get(), line, deadline)) {
    case WriteOutcome::ok: break;
    case WriteOutcome::failed: return fail(kControlInvalid);
    case WriteOutcome::timeout: return fail(kControlTimeout);
  }

  auto reply_line = process.output.read_line(deadline, kMaxControlLine);
  if (!reply_line) {
    return fail(reply_line.error() == LineReader::Failure::timeout ? kControlTimeout : kControlInvalid);
  }
  // The reply must be valid UTF-8 before it is parsed.
  if (!text::is_valid_utf8(*reply_line)) return fail(kControlInvalid);
  auto reply = json::read_strict(*reply_line);
  // Two members only, an "id" and either "result" or "error_code".
  if (!reply || !reply->is_object() || reply->size() != 2) return fail(kControlInvalid);
  auto reply_id = reply->find("id");
  // The reply must echo this request's id, so a stray reply from an earlier request fails.
  if (reply_id == reply->end() || !is_non_negative_int(*reply_id) || json::as_u64(*reply_id) != id) {
    return fail(kControlInvalid);
  }
  if (auto result = reply->find("result"); result != reply->end()) return *result;
  auto code = reply->find("error_code");
  if (code == reply->end() || !code->is_string()) return fail(kControlInvalid);
  const auto& text = code->get_ref<const std::string&>();
  // Only codes of the checked "connector_" form are passed to the caller as the failure.
  if (!is_control_error_code(text)) return fail(kControlInvalid);
  return fail(text);
}

Result<Json> codex_control_exchange(CodexSidecarProcess& process, std::chrono::nanoseconds time_limit,
                                    std::string_view method, const std::optional<Json>& turn) {
  if (process.channel_closed) return fail(kControlClosed);
  // The limit must lie above zero and within max_exchange, 14,460 s by default.
  if (time_limit <= std::chrono::nanoseconds::zero() || time_limit > codex_limits().max_exchange) {
    return fail(kControlInvalid);
  }
  if (turn) refresh_diagnostics_binding(process.diagnostics, *turn);
  Json start_fields = Json::object();
  start_fields["id"] = process.next_request_id;
  start_fields["method"] = std::string(method);
  // The start event takes the id about to be used; if recording fails, nothing is sent.
  NORVA_TRY(record_codex_diagnostics_event(process.diagnostics, "request_start", std::move(start_fields)));
  if (!process.input) return fail(kControlInvalid);
  const std::uint64_t id = process.next_request_id;
  // Rejecting the last value keeps the increment from wrapping to 0.
  if (id == UINT64_MAX) return fail(kControlInvalid);
  process.next_request_id = id + 1;

  auto outcome = codex_control_request(process, id, method, turn, deadline_after(time_limit));

  Json end_fields = Json::object();
  end_fields["id"] = id;
  end_fields["method"] = std::string(method);
  end_fields["success"] = outcome.has_value();
  // Polls without waiting; the event gets a null exit code while the sidecar still runs.
  auto exited = process.child.try_wait();
  const auto exit_code = exited ? exit_code_of(*exited) : std::nullopt;
  end_fields["sidecar_exit_code"] = exit_code ? Json(static_cast<std::int32_t>(*exit_code)) : Json(nullptr);
  std::optional<std::string_view> failure;
  if (!outcome) failure = outcome.error().view();
  NORVA_TRY(record_codex_diagnostics_event(process.diagnostics, "request_end", std::move(end_fields), failure));
  if (!outcome) {
    // Any failure closes the channel for good, and later calls fail at the first test. A reply
    // that missed its deadline may still arrive and would otherwise be read as the next request's.
    process.channel_closed = true;
    process.input.reset();
    return fail(outcome.error());
  }
  return outcome;
}

Result<connectors::ProviderReply> parse_codex_turn_result(const Json& result) {
  // Only an object or an array is handed to read_provider_reply_value.
  if (!result.is_object() && !result.is_array()) return fail(kControlInvalid);
  auto read = connectors::read_provider_reply_value(result);
  if (!read) return fail(kControlInvalid);
  auto& reply = *read;
  const auto& content = reply.content;
  auto usage_matches = [&](const char* key, std::uint64_t expected) {
    auto usage = content.find("usage");
    if (usage == content.end() || !usage->is_object()) return false;
    auto value = usage->find(key);
    return value != usage->end() && json::as_u64(*value) == expected;
  };
  // The reply must carry no model revision, model identifier, cost, currency or cost flag. content
  // must be an object whose "model" is absent or null, whose "status" is "completed" and whose
  // "output" is an array. Its usage counts must equal the reply's: 12 input tokens in both passes,
  // 12 against 13 fails.
  const bool valid = !reply.served_provider_model_revision && !reply.provider_reported_model_identifier &&
                     !reply.estimated_customer_cost && !reply.currency && !reply.cost_known && content.is_object() &&
                     (!content.contains("model") || content["model"].is_null()) && content.contains("status") &&
                     content["status"] == "completed" && content.contains("output") && content["output"].is_array() &&
                     usage_matches("input_tokens", reply.input_tokens) &&
                     usage_matches("output_tokens", reply.output_tokens);
  if (!valid) return fail(kTurnResponseInvalid);
  std::string compact;
  try {
    compact = json::write_compact(content);
  } catch (const std::exception&) {
    return fail(kControlInvalid);
  }
  // 2,097,152 bytes is 2 * 1024 * 1024, so compact content above 2 MiB fails.
  if (compact.size() > 2097152) return fail(kTurnResponseInvalid);
  return std::move(reply);
}

}  // namespace norva::codex
