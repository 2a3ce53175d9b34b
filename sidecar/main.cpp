// norva-codex-sidecar: the program the desktop starts for every Codex operation.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "sidecar/commands.hpp"

int main(int argc, char** argv) {
  // The sidecar never outlives the desktop that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  norva::sidecar::Outcome outcome;
  try {
    outcome = norva::sidecar::dispatch(args, STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception&) {
    outcome = norva::sidecar::failed({"connector_sidecar_failed"});
  }
  std::string_view out = outcome.output;
  while (!out.empty()) {
    ssize_t n = write(STDOUT_FILENO, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  return outcome.exit_code;
}
