// Sign-in, its cancellation, and sign-out with the real Codex CLI. The CLI's browser
// sign-in exchanges its code with the real issuer (an address no setting changes), so
// offline only the local callback's outcomes are reachable: a sign-in that stores
// nothing must not count. A kept sign-in is made with the CLI's API-key sign-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "connector_records/connector_records.hpp"
#include "sidecar_fixture.hpp"

namespace norva::sidecar_test {
namespace {

using namespace std::chrono_literals;

// One plain GET to the CLI's local sign-in server; the status line.
std::string local_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) response.assign(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response.substr(0, response.find("\r\n"));
}

// The port of the callback address inside the sign-in address.
int callback_port(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("redirect_uri=http%3A%2F%2F(127\\.0\\.0\\.1|localhost)%3A([0-9]+)")))
    return 0;
  return std::stoi(m[2].str());
}

std::string failure_code(const std::string& text) {
  auto failure = connectors::read_sidecar_failure(text);
  return failure ? failure->error_code : "<unreadable: " + text + ">";
}

class SidecarLogin : public HostTest {
 protected:
  // A sign-in started; the address it printed.
  std::string start(std::optional<Session>& s) {
    s.emplace(sidecar(), std::vector<std::string>{"login"}, environment());
    auto line = s->reply(60s);
    if (!line || !line->is_object() || !line->contains("authorization_url") ||
        !(*line)["authorization_url"].is_string()) {
      ADD_FAILURE() << "no sign-in address: " << (line ? line->dump() : "nothing");
      return {};
    }
    EXPECT_EQ(line->size(), 1u);
    return (*line)["authorization_url"].get<std::string>();
  }
};

// The CLI's sign-in server has one fixed port, so the flows run one after another.
TEST_F(SidecarLogin, SignInIsCancelledOrRefusedWhenNothingWasStored) {
  ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  {
    SCOPED_TRACE("cancel");
    std::optional<Session> s;
    const std::string url = start(s);
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_NE(callback_port(url), 0) << url;
    const auto asked = std::chrono::steady_clock::now();
    s->send_line("cancel");
    const std::string rest = s->rest_of_output(15s);
    auto exit = s->wait(15s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->success());
    // The address came once; the failure report follows the last line feed.
    EXPECT_EQ(rest.find('\n'), std::string::npos) << rest;
    EXPECT_EQ(failure_code(rest), "connector_auth_cancelled");
  }
  {
    SCOPED_TRACE("a callback that stores nothing");
    std::optional<Session> s;
    const std::string url = start(s);
    EXPECT_EQ(local_get(callback_port(url), "/success").substr(0, 9), "HTTP/1.1 ");
    const std::string rest = s->rest_of_output(40s);
    auto exit = s->wait(15s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->success());
    EXPECT_EQ(failure_code(rest), "connector_codex_not_authenticated");
  }
  {
    SCOPED_TRACE("the sidecar killed during the sign-in");
    // The CLI's sign-in reads no input, so only the parent-death signal ends it.
    std::optional<Session> s;
    start(s);
    s->kill_sidecar();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!processes_naming(dir_.path().string()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(processes_naming(dir_.path().string()), std::vector<int>{});
  }
  {
    SCOPED_TRACE("the desktop's sign-in, cancelled");
    const int login = 1000;
    host().send(login, "codex_login", Json{{"onProgress", "__CHANNEL__:1"}});
    EXPECT_EQ(host().progress(login, 60s), (Json{{"id", login}, {"progress", {{"started", true}}}}));
    auto address = host().progress(login, 60s);
    ASSERT_TRUE(address) << "no sign-in address";
    const Json& url = (*address)["progress"]["authorization_url"];
    ASSERT_TRUE(url.is_string()) << *address;
    EXPECT_NE(callback_port(url.get<std::string>()), 0) << url;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call("codex_cancel_login", Json::object()), Json({{"ok", nullptr}}));
    EXPECT_EQ(host().reply(login, 15s), (Json{{"id", login}, {"err", "connector_auth_cancelled"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_EQ(host().progress(login, 0s), std::nullopt) << "the address came more than once";
    EXPECT_EQ(processes_besides_host(5s), std::vector<int>{});
  }
}

TEST_F(SidecarLogin, ASignInLivesInTheKeyringUntilSignedOut) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (scripts/headless-session.sh)";
  {
    auto seeded = sign_in(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    EXPECT_FALSE(fs::exists(codex_home() / "auth.json")) << "a plain-file copy of the sign-in";
    EXPECT_EQ(run({"status"}).exit_code, 0);

    auto out = run({"logout"});
    EXPECT_EQ(out.exit_code, 0) << out.out;
    auto after = run({"status"});
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_EQ(failure_code(after.out), "connector_codex_not_authenticated");
  }
}

TEST_F(SidecarLogin, WithoutASessionBusNothingFallsBackToAFile) {
  ASSERT_EQ(run({"customer-home-prepare"}).exit_code, 0);
  auto env = environment();
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  auto run_without_bus = [&](const std::string& sub) {
    return test::run_process({sidecar().string(), sub}, test::ProcessOptions{env, "", 60s});
  };
  auto logout = run_without_bus("logout");
  EXPECT_EQ(logout.exit_code, 1);
  EXPECT_EQ(failure_code(logout.out), "connector_codex_keyring_unavailable");
  auto status = run_without_bus("status");
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(failure_code(status.out), "connector_codex_not_authenticated");
  EXPECT_FALSE(fs::exists(codex_home() / "auth.json"));
}

}  // namespace
}  // namespace norva::sidecar_test
