/*
 * Copies the built fake sidecar into a private temporary folder and reads back what it logged
 * there. set_scenario overwrites the scenario file. starts() parses each line of the start log as
 * JSON, while requests() returns the request log's lines unparsed. wait_for_starts polls the start
 * log every 10 ms for up to 5 s. process_gone polls a pid until it has exited or is a zombie.
 */
#include "fake_sidecar.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace norva::test {
namespace {

// A missing file gives an empty vector, because the stream fails and getline reads nothing.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

FakeSidecar::FakeSidecar(const nlohmann::ordered_json& scenario) {
  std::filesystem::copy_file(build_dir() / "fake-sidecar" / "norva-codex-sidecar", program());
  set_scenario(scenario);
}

void FakeSidecar::set_scenario(const nlohmann::ordered_json& scenario) {
  write_file(dir_.path() / "fake-sidecar-scenario.json", scenario.dump());
}

std::vector<nlohmann::ordered_json> FakeSidecar::starts() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : lines_of(dir_.path() / "fake-sidecar-log.jsonl")) {
    out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

void FakeSidecar::wait_for_starts(std::size_t count) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Returns silently when the 5 s run out, so callers must still check starts() themselves.
  while (lines_of(dir_.path() / "fake-sidecar-log.jsonl").size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> FakeSidecar::requests() const {
  return lines_of(dir_.path() / "fake-sidecar-requests.jsonl");
}

bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Signal 0 only probes the process. Any failure of kill, not just a missing pid, counts as
    // gone.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state field comes two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. For example, in "12 (a) b) Z", rfind finds the second
    // ')' and text[close + 2] is 'Z'.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace norva::test
