#pragma once
// A private D-Bus session with an unlocked gnome-keyring, for tests whose hosts set
// credentials that every test of the shared session could also set or delete.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace norva::test {

// A D-Bus session bus with an unlocked keyring of its own, so that the credentials a
// test's hosts set (the provider key above all) are not shared with tests running
// beside it in the same desktop session.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env;
    for (const auto& [k, v] : test::current_environment()) {
      if (k != "DBUS_SESSION_BUS_ADDRESS" && k != "XDG_RUNTIME_DIR" && k != "XDG_DATA_HOME") {
        env.push_back(k + "=" + v);
      }
    }
    env.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (folder / "keyring-data").string());
    process::SpawnOptions o;
    o.program = "/usr/bin/dbus-run-session";
    o.args = {"--", "/bin/sh", "-c",
              "eval \"$(printf norva-test | gnome-keyring-daemon --unlock --components=secrets --daemonize)\"; "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\"; echo \"$GNOME_KEYRING_PID\"; echo $$; exec sleep 100000"};
    o.environment = env;
    o.stdout_mode = process::Stdio::pipe;
    auto child = process::spawn(o);
    if (!child) throw std::runtime_error("cannot start a private D-Bus session");
    session_ = std::move(*child);
    auto out = session_.take_stdout();
    std::string text;
    char chunk[512];
    while (std::count(text.begin(), text.end(), '\n') < 3) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("the private D-Bus session did not start");
      const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the private D-Bus session ended");
      text.append(chunk, static_cast<std::size_t>(n));
    }
    const auto a = text.find('\n'), b = text.find('\n', a + 1), c = text.find('\n', b + 1);
    address_ = text.substr(0, a);
    keyring_pid_ = std::atoi(text.substr(a + 1, b - a - 1).c_str());
    sleeper_pid_ = std::atoi(text.substr(b + 1, c - b - 1).c_str());
  }
  ~PrivateKeyring() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
    // The session ends, and takes its bus with it, when its one child does.
    if (sleeper_pid_ > 0) ::kill(sleeper_pid_, SIGTERM);
    if (!session_.wait_for(std::chrono::seconds(10))) session_.kill();
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const { return address_; }

 private:
  process::Child session_;
  std::string address_;
  pid_t keyring_pid_ = -1;
  pid_t sleeper_pid_ = -1;
};

}  // namespace norva::test
