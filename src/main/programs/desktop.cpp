/*
 * Desktop entry point: runs start-up with the window framework's builder.
 */
#include "main/startup.hpp"
#include "main/window_framework.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  norva::startup::desktop_main(args, norva::startup::default_environment(norva::startup::make_window_builder));
}
