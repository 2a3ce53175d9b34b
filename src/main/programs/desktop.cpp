#include "main/event_loop.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  norva::startup::desktop_main(args, norva::startup::default_environment(norva::startup::make_headless_builder));
}
