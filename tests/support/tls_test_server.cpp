/*
 * Starts a python3 HTTPS server script in a fresh folder under /tmp and afterwards talks to it
 * only through files in that folder. The constructor blocks until the child prints its port on its
 * first output line. `plan` writes plan.json, `release` creates an empty file under a given name,
 * and `requests` and `wait_for_requests` read the newline-ended log requests.jsonl, which
 * `clear_requests` deletes. The destructor kills the child and removes the folder.
 */
#include "tls_test_server.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base64.hpp"
#include "test_support.hpp"

// Passed to posix_spawnp so the server inherits the test's environment.
extern char** environ;

namespace norva::test {

TlsTestServer::TlsTestServer() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
  // literal pointer.
  char pattern[] = "/tmp/norva-tls-server-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;

  int out[2];
  // Both ends close on exec; the dup2 action gives the child a copy on fd 1 without that flag, so
  // its stdout is the only write end it holds.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Found next to this file, so it does not depend on how the test was started.
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "tls_test_server.py").string();
  const std::string folder = folder_.string();
  // posix_spawnp takes non-const pointers; `script` and `folder` outlive the call.
  std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                          const_cast<char*>(folder.c_str()), nullptr};
  int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  // First line: the port.
  std::string line;
  // The 20-second wait applies to each poll, not to the whole loop. Silence or a closed pipe ends
  // the loop with whatever partial text arrived, and the port check below rejects it.
  pollfd fd{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&fd, 1, 20000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // atoi stops at the newline, and text that is not a number gives 0.
  port_ = std::atoi(line.c_str());
  // The child is killed and reaped here because the destructor does not run when a constructor
  // throws.
  if (port_ <= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("TLS test server did not start");
  }
}

TlsTestServer::~TlsTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(folder_, ec);
}

std::string TlsTestServer::ca_pem() const { return read_file(ca_path()); }

void TlsTestServer::plan(const json::Json& plan) const {
  // Written aside and renamed, so the server never reads half a plan.
  write_file(folder_ / "plan.json.tmp", plan.dump());
  // The rename stays within one folder, so it replaces any earlier plan.json in one step.
  std::filesystem::rename(folder_ / "plan.json.tmp", folder_ / "plan.json");
}

std::vector<RecordedRequest> TlsTestServer::requests() const {
  std::vector<RecordedRequest> out;
  std::error_code ec;
  if (!std::filesystem::exists(folder_ / "requests.jsonl", ec)) return out;
  std::string text = read_file(folder_ / "requests.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    // Whole lines only: the server may be writing the last one, in pieces.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    auto entry = json::Json::parse(text.substr(start, end - start));
    RecordedRequest r;
    r.method = entry["method"].get<std::string>();
    r.target = entry["target"].get<std::string>();
    for (const auto& h : entry["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // A body that does not decode leaves `r.body` empty instead of failing the read.
    auto body = base64::decode(entry["body_b64"].get<std::string>());
    if (body) r.body.assign(body->begin(), body->end());
    out.push_back(std::move(r));
    start = end + 1;
  }
  return out;
}

bool TlsTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // The server's log is a file of another process: looked at every few milliseconds,
  // counting whole lines only (the server may be writing one).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto log = folder_ / "requests.jsonl";
  // Re-reads the whole log on each poll and counts newline characters, so a line still being
  // written is not counted.
  auto logged = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(log, ec)) return std::size_t{0};
    const std::string text = read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  while (logged() < count) {
    // The count is checked before the deadline, so a `count` of 0 or one already reached returns
    // true even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only the file's existence matters, which is why it is empty.
void TlsTestServer::release(const std::string& name) const { write_file(folder_ / name, ""); }

void TlsTestServer::clear_requests() const {
  std::error_code ec;
  // A missing log is no error; afterwards `requests` returns an empty list because the file does
  // not exist.
  std::filesystem::remove(folder_ / "requests.jsonl", ec);
}

}  // namespace norva::test
