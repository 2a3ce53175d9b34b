#pragma once
// A command host started with its standard streams held open, so a test can send a
// request, read its reply, and kill the host at a moment of its choosing.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/private_keyring.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::test {

class HostProcess {
 public:
  HostProcess(const test::TlsTestServer& server, const std::filesystem::path& home, const PrivateKeyring& keyring) {
    start(test::build_dir() / "norva-command-host",
          {"--test-provider-origin", server.origin(), "--test-provider-ca", server.ca_path().string()}, home, &keyring);
  }

  // A host started from `program`, such as a copy beside a fake sidecar (the host looks
  // for its sidecar beside itself), with no provider origin of its own.
  HostProcess(const std::filesystem::path& program, const std::filesystem::path& home, const PrivateKeyring& keyring) {
    start(program, {}, home, &keyring);
  }

  // The same without a Secret Service, for commands that never reach the keyring.
  HostProcess(const std::filesystem::path& program, const std::filesystem::path& home) {
    start(program, {}, home, nullptr);
  }

  // A host with exactly this environment (a bus and keyring of the test's own, say).
  HostProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> env;
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    spawn(program, {}, std::move(env));
  }

  void send(int id, const std::string& cmd, const json::Json& args) {
    const std::string line = json::Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_.get(), line.data() + done, line.size() - done);
      if (n <= 0) return;  // the host is gone
      done += static_cast<std::size_t>(n);
    }
  }

  // The reply line of request `id`, waiting at most `timeout`.
  std::optional<json::Json> reply(int id, std::chrono::milliseconds timeout) {
    return next(timeout, [id](const json::Json& j) { return j["id"] == id && !j.contains("progress"); });
  }

  // The next progress line of request `id`, waiting at most `timeout`.
  std::optional<json::Json> progress(int id, std::chrono::milliseconds timeout) {
    return next(timeout, [id](const json::Json& j) { return j["id"] == id && j.contains("progress"); });
  }

  pid_t pid() const { return child_.pid(); }

  // The host's threads now.
  std::size_t threads() const {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid()) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++count;
    }
    return count;
  }

  void kill() {
    child_.kill();
    child_.wait();
  }

  void close() {
    in_.reset();
    if (!child_.wait_for(std::chrono::seconds(30))) kill();
  }

 private:
  void start(const std::filesystem::path& program, std::vector<std::string> args, const std::filesystem::path& home,
             const PrivateKeyring* keyring) {
    std::vector<std::string> env;
    for (const auto& [k, v] : test::current_environment()) {
      if (k != "XDG_DATA_HOME" && k != "XDG_CONFIG_HOME" && k != "DBUS_SESSION_BUS_ADDRESS") {
        env.push_back(k + "=" + v);
      }
    }
    if (keyring != nullptr) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + keyring->address());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    spawn(program, std::move(args), std::move(env));
  }

  void spawn(const std::filesystem::path& program, std::vector<std::string> args, std::vector<std::string> env) {
    process::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.environment = env;
    o.stdin_mode = process::Stdio::pipe;
    o.stdout_mode = process::Stdio::pipe;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error("cannot start the command host");
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }

  // The first line that `wanted` picks, of those read before or arriving within `timeout`;
  // lines read meanwhile wait for their own caller.
  template <typename Wanted>
  std::optional<json::Json> next(std::chrono::milliseconds timeout, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
        lines_.push_back(json::Json::parse(buffer_.substr(0, pos)));
        buffer_.erase(0, pos + 1);
      }
      auto found = std::find_if(lines_.begin(), lines_.end(), wanted);
      if (found != lines_.end()) {
        json::Json j = std::move(*found);
        lines_.erase(found);
        return j;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  process::Child child_;
  files::UniqueFd in_, out_;
  std::string buffer_;
  std::vector<json::Json> lines_;
};

}  // namespace norva::test
