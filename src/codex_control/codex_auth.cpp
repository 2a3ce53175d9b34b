/*
 * Runs the Codex sidecar's "status", "login" and "logout" sub-commands as child processes, within
 * time limits from codex_limits. Each command first checks that the runtime is idle. A sign-in
 * reads the sidecar's output line by line and forwards each checked authorization address on the
 * progress channel. Another thread can cancel it through a process-wide slot that holds the
 * sign-in's eventfd-backed CancelSignal. The signal goes into the slot before the sidecar starts
 * and leaves it after the child is gone. A successful sign-in is confirmed by a final status
 * probe.
 */
#include "codex_control/codex_auth.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "codex_control/codex_limits.hpp"
#include "codex_control/control_channel.hpp"
#include "codex_control/customer_home.hpp"
#include "codex_control/sidecar_launcher.hpp"
#include "connectors/connector_permit.hpp"
#include "shell/external_links.hpp"

namespace norva::codex {
namespace {

// The cancel signal of one sign-in. The slot holds the sending side; the sign-in keeps
// the receiving side and watches the eventfd. A write to it wakes the receiver, for a
// cancel request and for a sender that is dropped alike.
struct CancelSignal {
  // Created with EFD_NONBLOCK, so notify never blocks while cancel_slot_mutex is held.
  files::UniqueFd event;
  std::atomic<bool> listening{true};

  // An eventfd takes 8-byte counter writes; EINTR is retried and any other failure gives false.
  bool notify() const {
    const std::uint64_t one = 1;
    while (true) {
      const ssize_t n = ::write(event.get(), &one, sizeof one);
      if (n == static_cast<ssize_t>(sizeof one)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};

std::mutex cancel_slot_mutex;
// Holds at most one signal, that of the latest sign-in.
std::shared_ptr<CancelSignal> cancel_slot;  // only under cancel_slot_mutex

// The newest sign-in takes the slot, and a sign-in whose signal is pushed out sees it fire like a
// cancel.
void put_in_slot(std::shared_ptr<CancelSignal> signal) {
  std::lock_guard lock(cancel_slot_mutex);
  // A sender already there is dropped, which wakes its receiver.
  if (cancel_slot) (void)cancel_slot->notify();
  cancel_slot = std::move(signal);
}

void empty_slot(const std::shared_ptr<CancelSignal>& ours) {
  std::lock_guard lock(cancel_slot_mutex);
  // Clears the slot only if it still holds this sign-in's signal, so a later sign-in that replaced
  // it keeps its own.
  if (cancel_slot == ours) cancel_slot.reset();
}

// Gives none when the program is not found or the spawn fails. The arguments become the
// sub-command alone, and stderr is always discarded.
std::optional<process::Child> start_sidecar(std::string_view sub_command, process::Stdio in, process::Stdio out) {
  auto program = locate_codex_sidecar();
  if (!program) return std::nullopt;
  auto command = build_sidecar_command(*program);
  command.args = {std::string(sub_command)};
  command.stdin_mode = in;
  command.stdout_mode = out;
  command.stderr_mode = process::Stdio::null;
  auto child = process::spawn(command);
  if (!child) return std::nullopt;
  return std::move(*child);
}

void send_progress(const std::shared_ptr<framework::Channel>& progress, const Json& message) {
  // Without a channel there is nobody to report to.
  if (!progress) return;
  try {
    progress->send(message);
  } catch (...) {
    // A message that cannot be delivered is dropped; the sign-in goes on.
  }
}

int wait_ms_until(Deadline deadline) {
  // Rounding up keeps poll from waking just short of the deadline and spinning; 1.2 ms left gives
  // 2.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Deadline::clock::now()).count();
  // A deadline already past gives 0, and long waits are cut to one minute so the caller's loop
  // rechecks.
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
}

std::chrono::milliseconds as_ms(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// One complete line of sign-in output: JSON, and an address line is checked and
// forwarded (unless a cancel was written).
Status handle_login_line(std::string_view line, bool cancelling, const std::shared_ptr<framework::Channel>& progress) {
  auto value = json::read_strict(line);
  // Any line that is not JSON fails the sign-in.
  if (!value) return fail(kAuthFailed);
  // JSON that is not an object, or that has no string "authorization_url", is ignored.
  if (!value->is_object()) return {};
  auto url = value->find("authorization_url");
  if (url == value->end() || !url->is_string()) return {};
  auto accepted = shell::check_login_authorization_url(url->get<std::string>());
  // A rejected address fails the sign-in with the checker's own error code.
  if (!accepted) return fail(accepted.error());
  // After a cancel, addresses are still checked but no longer forwarded.
  if (!cancelling) {
    Json message = Json::object();
    message["authorization_url"] = *accepted;
    send_progress(progress, message);
  }
  return {};
}

// The sidecar part of a sign-in, from the start to the exit.
Status run_login(process::Child& child, const std::shared_ptr<CancelSignal>& signal,
                 const std::shared_ptr<framework::Channel>& progress) {
  auto output = child.take_stdout();
  auto input = child.take_stdin();
  // Either side missing means the child was not started with pipes.
  if (!output || !input) return fail(kAuthFailed);
  const int flags = ::fcntl(output.get(), F_GETFL);
  // Non-blocking, so the read after poll cannot stall past the deadline.
  if (flags < 0 || ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(kAuthFailed);

  Json started = Json::object();
  started["started"] = true;
  send_progress(progress, started);

  const auto limits = codex_limits();
  // The sign-in limit counts from the start message, not from the spawn.
  auto deadline = Deadline::clock::now() + limits.login;
  std::uint64_t total = 0;
  std::string buffer;
  bool cancelling = false;
  char piece[4096];

  while (true) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = pollfd{output.get(), POLLIN, 0};
    // After a cancel the eventfd is left out, since it stays readable (it is never read) and would
    // wake poll at once every time.
    if (!cancelling) fds[n++] = pollfd{signal->event.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, wait_ms_until(deadline));
    // EINTR falls through; ready stays negative and the loop continues after the deadline check.
    if (ready < 0 && errno != EINTR) return fail(kAuthFailed);

    // Priority: the deadline, then a cancel request, then the output.
    if (Deadline::clock::now() >= deadline) {
      (void)write_all(input.get(), kLoginCancelLine, Deadline::clock::now() + limits.login_grace);
      (void)child.wait_for(as_ms(limits.login_grace));
      return fail(kAuthTimeout);
    }
    if (ready <= 0) continue;
    // fds[1] exists only when not cancelling, which is tested first.
    if (!cancelling && fds[1].revents != 0) {
      cancelling = true;
      if (write_all(input.get(), kLoginCancelLine, Deadline::clock::now() + limits.login_grace) != WriteOutcome::ok)
        return fail(kAuthFailed);
      // The remaining time shrinks to the grace period: with the default limits and 600 s left, a
      // cancel leaves 15 s.
      deadline = Deadline::clock::now() + limits.login_grace;
      continue;
    }
    // Also reached when only the eventfd was ready; a hang-up sets revents, and the read then
    // returns 0.
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(output.get(), piece, sizeof piece);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(kAuthFailed);
    }
    // End of output ends the loop; the exit is awaited below.
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Counts every byte ever read, not only buffered ones, so byte 65,537 fails even if earlier
    // lines were consumed.
    if (total > kLoginOutputLimit) return fail(kResponseTooLarge);
    buffer.append(piece, static_cast<std::size_t>(got));
    // Each complete line, newline included, is handled at once; an unfinished tail stays in
    // buffer.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl + 1);
      buffer.erase(0, nl + 1);
      NORVA_TRY(handle_login_line(line, cancelling, progress));
    }
  }

  // Standard input stays open while the exit is awaited.
  auto status = child.wait_for(as_ms(limits.login_grace));
  if (!status) return fail(kAuthTimeout);
  const auto code = exit_code_of(*status);
  if (!code) return fail(kAuthFailed);
  // buffer holds only the unterminated tail left after the last newline, and that tail is what is
  // mapped to a failure code.
  if (*code != 0) return fail(sidecar_failure_code(buffer));
  // A non-zero exit outranks the cancel; only a clean exit after a cancel is reported as
  // cancelled.
  if (cancelling) return fail(kAuthCancelled);
  return {};
}

}  // namespace

Status check_runtime_idle(CodexRuntime& runtime) {
  // The lock is held only for the two tests and is released on return.
  auto state = lock_codex_runtime(runtime.state_mutex);
  if (runtime.state.cleanup_unconfirmed) return fail(kCleanupUnconfirmed);
  if (!runtime.state.registry.empty()) return fail(kRuntimeBusy);
  return {};
}

Status probe_codex_status(CodexRuntime& runtime) {
  NORVA_TRY(check_runtime_idle(runtime));
  const auto limit = codex_limits().status;
  // Both streams are null; only the exit code matters.
  auto child = start_sidecar("status", process::Stdio::null, process::Stdio::null);
  if (!child) return fail(kOfficialRuntimeUnavailable);
  auto status = child->wait_for(as_ms(limit));
  // At the limit the child is dropped here, and so killed.
  if (!status) return fail(kOfficialRuntimeUnavailable);
  const auto code = exit_code_of(*status);
  if (!code) return fail(kOfficialRuntimeUnavailable);
  if (*code != 0) return fail(kNotAuthenticated);
  return {};
}

// The permit is unused; taking it makes the caller show that it holds one.
Status codex_auth_status(const connectors::ConnectorPermit&, CodexRuntime& runtime) {
  return probe_codex_status(runtime);
}

Status codex_auth_status(CodexRuntime& runtime) {
  return codex_auth_status(connectors::acquire_connector_permit(), runtime);
}

Status codex_login(const std::shared_ptr<framework::Channel>& progress, CodexRuntime& runtime) {
  return codex_login(connectors::acquire_connector_permit(), progress, runtime);
}

Status codex_login(const connectors::ConnectorPermit&, const std::shared_ptr<framework::Channel>& progress,
                   CodexRuntime& runtime) {
  NORVA_TRY(check_runtime_idle(runtime));

  // Placed in the slot before the spawn, so a cancel during the start still writes the eventfd,
  // which run_login sees at its first poll.
  auto signal = std::make_shared<CancelSignal>();
  // CLOEXEC keeps the descriptor out of the sidecar.
  signal->event = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signal->event) return fail(kAuthFailed);
  put_in_slot(signal);

  Status outcome;
  {
    auto child = start_sidecar("login", process::Stdio::pipe, process::Stdio::pipe);
    if (!child) {
      outcome = fail(kOfficialRuntimeUnavailable);
    } else {
      outcome = run_login(*child, signal, progress);
    }
    // The child, its pipes and the line buffer end here; a running sidecar is killed.
  }
  empty_slot(signal);
  // Only a successful run is probed, and a failed probe replaces the success.
  if (outcome) outcome = probe_codex_status(runtime);
  signal->listening = false;
  return outcome;
}

Status codex_cancel_login() {
  // Held while notifying, so the signal cannot be swapped or cleared in between.
  std::lock_guard lock(cancel_slot_mutex);
  if (!cancel_slot) return {};
  // Fails when the sign-in no longer listens or the eventfd write fails.
  if (!cancel_slot->listening || !cancel_slot->notify()) return fail(kAuthFailed);
  return {};
}

Status codex_logout(CodexRuntime& runtime) { return codex_logout(connectors::acquire_connector_permit(), runtime); }

Status codex_logout(const connectors::ConnectorPermit&, CodexRuntime& runtime) {
  // Runs before the idle test; a failure here ends the logout before anything else.
  NORVA_TRY(clear_customer_home(runtime));
  NORVA_TRY(check_runtime_idle(runtime));
  auto child = start_sidecar("logout", process::Stdio::null, process::Stdio::pipe);
  if (!child) return fail(kOfficialRuntimeUnavailable);
  // The output is captured up to 64 KiB, and running out of time is reported as
  // connector_auth_timeout.
  auto run = await_sidecar_output(std::move(*child), codex_limits().logout, kAuthTimeout, kLogoutOutputLimit);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return fail(sidecar_failure_code(run->output));
  return {};
}

}  // namespace norva::codex
