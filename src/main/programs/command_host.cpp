#include "main/command_host.hpp"

#include <iostream>

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  norva::startup::run_command_host(args, std::cin, std::cout, norva::startup::default_environment(nullptr));
}
