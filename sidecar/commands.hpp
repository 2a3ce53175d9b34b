#pragma once
// The sidecar's sub-commands. Each one returns what the program prints and its exit
// code; only the login and the customer runtime write to standard output as they go.
#include <string>
#include <vector>

#include "sidecar/engine.hpp"

namespace norva::sidecar {

struct Outcome {
  int exit_code = 0;
  std::string output;  // printed as it stands
};

// The failure report, compact, without a line feed.
std::string failure_text(const Failure& failure);
Outcome failed(const Failure& failure);

Outcome status_command();
Outcome logout_command();
Outcome home_prepare_command();
Outcome home_clear_command();
Outcome run_command(int input_fd);
Outcome capability_command(const std::string& model);
// Talks on the two descriptors until the input ends.
Outcome login_command(int input_fd, int output_fd);
Outcome customer_runtime_command(int input_fd, int output_fd);

Outcome dispatch(const std::vector<std::string>& args, int input_fd, int output_fd);

}  // namespace norva::sidecar
