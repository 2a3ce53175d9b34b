#include "main/command_host.hpp"

#include <fstream>
#include <iostream>
#include <iterator>

#include "connectors/chat_completions.hpp"

namespace {

// Test-only flags of this test tool: point the provider connectors at a loopback server
// and trust its CA ("--test-provider-origin <https origin>", "--test-provider-ca <PEM
// file>"). They are taken out of the arguments before start-up sees them. The desktop
// program has no such flags.
bool apply_test_provider_flags(std::vector<std::string>& args) {
  std::string origin, ca_path;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--test-provider-origin" || args[i] == "--test-provider-ca") && i + 1 < args.size()) {
      (args[i] == "--test-provider-origin" ? origin : ca_path) = args[i + 1];
      ++i;
      continue;
    }
    rest.push_back(args[i]);
  }
  args = std::move(rest);
  if (origin.empty()) return ca_path.empty();
  std::string ca_pem;
  if (!ca_path.empty()) {
    std::ifstream in(ca_path, std::ios::binary);
    ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (ca_pem.empty()) return false;
  }
  return norva::connectors::set_provider_endpoint_for_testing(origin, ca_pem);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv, argv + argc);
  if (!apply_test_provider_flags(args)) {
    std::cerr << "invalid --test-provider-origin / --test-provider-ca\n";
    return 64;
  }
  norva::startup::run_command_host(args, std::cin, std::cout, norva::startup::default_environment(nullptr));
}
