// norva-codex-sidecar: the program the desktop starts for every Codex operation.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "sidecar/commands.hpp"
#include "sidecar/engine.hpp"

int main(int argc, char** argv) {
  // The sidecar never outlives the desktop that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  norva::sidecar::Outcome outcome;
  try {
    outcome = norva::sidecar::dispatch(args, STDIN_FILENO, STDOUT_FILENO);
  } catch (...) {
    // Whatever went wrong, the desktop reads a whole failure report. (The customer
    // runtime contains its failures request by request and never gets here.)
    outcome = norva::sidecar::failed({"connector_sidecar_failed"});
  }
  norva::sidecar::write_all(STDOUT_FILENO, outcome.output);
  return outcome.exit_code;
}
