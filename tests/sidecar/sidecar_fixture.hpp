#pragma once
// Runs the real norva-codex-sidecar (and through it the real Codex CLI) in a private
// data folder, against a local stand-in of the Responses API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "customer_turn/host_process.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"

namespace norva::sidecar_test {

using json::Json;
namespace fs = std::filesystem;

// Live processes whose environment names `marker` (the sidecar and the CLI carry the
// test's private folder in theirs).
std::vector<int> processes_naming(const std::string& marker);
// Those of them other than `except` that are still there after up to `wait`.
std::vector<int> processes_left(const std::string& marker, const std::vector<int>& except, std::chrono::seconds wait);

// The stand-in Responses server. `script` is its list of answers (see
// stand_in_responses.py); it ends with this object.
class StandIn {
 public:
  StandIn(const fs::path& dir, const Json& script);
  ~StandIn();
  int port() const { return port_; }
  // The request bodies it received, in order.
  std::vector<Json> requests() const;
  // config.toml in the CLI's home, sending every model request here.
  void serve_codex_home(const fs::path& codex_home) const;

 private:
  process::Child child_;
  files::UniqueFd to_server_;
  fs::path log_dir_;
  int port_ = 0;
};

// The sidecar as the desktop drives its long-lived sub-commands: lines written to its
// standard input, lines read from its standard output.
class Session {
 public:
  Session(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  void send_line(const std::string& line);
  // The next line, parsed (a JSON string describing it when it is not JSON); none when
  // nothing came within the limit or the output ended.
  std::optional<Json> reply(std::chrono::seconds limit = std::chrono::seconds(60));
  Json request(std::uint64_t id, const std::string& method, const Json& turn,
               std::chrono::seconds limit = std::chrono::seconds(60));
  // Everything still to come on the output, up to its end.
  std::string rest_of_output(std::chrono::seconds limit);
  // Standard input closed; the exit status once it has ended.
  std::optional<process::ExitStatus> finish(std::chrono::seconds limit = std::chrono::seconds(20));
  std::optional<process::ExitStatus> wait(std::chrono::seconds limit) { return child_.wait_for(limit); }
  // SIGKILL to the sidecar alone, as when the desktop dies and takes it along.
  void kill_sidecar() { child_.kill(); }

 private:
  process::Child child_;
  files::UniqueFd in_, out_;
  std::string buffer_;
};

class SidecarTest : public ::testing::Test {
 protected:
  void TearDown() override;

  fs::path data() const { return dir_.path() / "data"; }
  fs::path codex_home() const { return data() / "NORVA" / "codex" / "home"; }
  static fs::path sidecar();
  std::map<std::string, std::string> environment() const;
  test::ProcessResult run(const std::vector<std::string>& args, const std::string& input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Private folders made and the CLI pointed at a new stand-in with this script.
  StandIn& stand_in(const Json& script);
  // A sign-in the CLI keeps, in the keyring behind the session bus `bus`, made with its
  // API-key sign-in (the browser sign-in needs the real issuer).
  test::ProcessResult sign_in(const std::string& bus) const;

  test::TempDir dir_;
  std::optional<StandIn> stand_in_;
};

// The desktop's own commands through norva-command-host, started from the build folder
// so that it finds the real sidecar (and the CLI) beside itself. It shares the private
// data folder of SidecarTest and has a keyring of its own.
class HostTest : public SidecarTest {
 protected:
  void TearDown() override;
  test::HostProcess& host();  // started on first use
  // The reply of one command, its id left out.
  Json call(const std::string& cmd, const Json& args, std::chrono::seconds limit = std::chrono::seconds(120));
  // The live processes of the test other than the host, after up to `wait`.
  std::vector<int> processes_besides_host(std::chrono::seconds wait = std::chrono::seconds(0));
  void sign_in_host() { ASSERT_EQ(sign_in(keyring_.address()).exit_code, 0); }

  // The host started; by default the one of the build folder, which finds the real
  // sidecar and CLI beside itself.
  fs::path host_program_ = test::build_dir() / "norva-command-host";
  // Outside the data folder, so that the keyring's processes are not counted as the test's.
  test::TempDir keyring_dir_;
  test::PrivateKeyring keyring_{keyring_dir_.path()};
  std::optional<test::HostProcess> host_;
  int next_id_ = 0;
};

// A valid invocation for "run" (model in the catalogue, protocol v3).
Json sample_invocation(double timeout_seconds = 30);
// A stand-in answer with this text.
Json message_step(const std::string& text, int input_tokens = 120, int output_tokens = 7);

}  // namespace norva::sidecar_test
