// The program itself under a display: it opens the window "main" on the embedded page,
// a close from the window manager ends it with 0, and start-up fails with 101 when
// the updater cannot start.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "main/command_table.hpp"
#include "main/window_framework.hpp"
#include "window_support.hpp"
#include "x11_probe.hpp"

extern char** environ;

namespace norva::test {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code, or none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
  return child;
}

// A TCP port on the loopback address that nothing used a moment ago.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool something_listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run the tests inside scripts/headless-session.sh";
    env_ = current_environment();
    for (const char* dir : {"data", "cache", "config"}) std::filesystem::create_directories(temp_ / dir);
    env_["XDG_DATA_HOME"] = (temp_ / "data").string();
    env_["XDG_CACHE_HOME"] = (temp_ / "cache").string();
    env_["XDG_CONFIG_HOME"] = (temp_ / "config").string();
  }
  TempDir temp_;
  std::map<std::string, std::string> env_;
};

TEST_F(DesktopProcess, OpensTheWindowAndExitsZeroWhenItIsClosed) {
  Child child = start({(build_dir() / "norva-desktop").string()}, env_);
  ASSERT_GT(child.pid, 0);
  auto window = x11::wait_for_window("NORVA", child.pid, 30s);
  ASSERT_TRUE(window.has_value()) << "no window titled NORVA appeared";
  EXPECT_EQ(window->width, 1100);
  EXPECT_EQ(window->height, 760);
  // Let the page come up, then close the window as a window manager does.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(x11::send_close(window->id));
  EXPECT_EQ(child.wait(30s), std::optional<int>(0));
}

TEST_F(DesktopProcess, TerminationSignalIsACloseRequest) {
  Child child = start({(build_dir() / "norva-desktop").string()}, env_);
  ASSERT_GT(child.pid, 0);
  // Once the window is up the loop runs and the signal is its close request.
  ASSERT_TRUE(x11::wait_for_window("NORVA", child.pid, 30s).has_value());
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(30s), std::optional<int>(0));
}

// WebKit opens a remote inspector on the address these variables name, and whoever
// reaches it drives the page and with it the bridge that signs with the device keys.
TEST_F(DesktopProcess, InspectorVariablesOpenNoPort) {
#ifdef NORVA_TEST_AUTOMATION
  GTEST_SKIP() << "the automation build keeps the inspector for WebDriver";
#endif
  const int port = free_loopback_port();
  int http_port = free_loopback_port();
  while (http_port == port) http_port = free_loopback_port();
  ASSERT_GT(port, 0);
  ASSERT_GT(http_port, 0);
  env_["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(port);
  env_["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(http_port);
  Child child = start({(build_dir() / "norva-desktop").string()}, env_);
  ASSERT_GT(child.pid, 0);
  auto window = x11::wait_for_window("NORVA", child.pid, 30s);
  ASSERT_TRUE(window.has_value()) << "no window titled NORVA appeared";
  // The page and its web process are up by now.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(something_listens(port));
  EXPECT_FALSE(something_listens(http_port));
  // The window runs as usual.
  ASSERT_TRUE(x11::send_close(window->id));
  EXPECT_EQ(child.wait(30s), std::optional<int>(0));
}

// A user without a home folder (HOME unset and no passwd entry, as in some containers)
// who has XDG_DATA_HOME: the web view keeps its storage (local storage, IndexedDB) in
// the program's data folder, so the device registration survives a restart, and its
// cache in a folder of the program's own there. The user is staged in a user namespace
// that maps an id without a passwd entry to ours.
TEST_F(DesktopProcess, WithoutAHomeFolderTheWebViewKeepsItsStorageInTheDataFolder) {
  const std::string unshare = "/usr/bin/unshare";
  uid_t id = 4242;
  while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) ++id;
  const std::vector<std::string> as_unknown_user = {unshare, "--user", "--map-user=" + std::to_string(id),
                                                    "--map-group=" + std::to_string(id), "--"};
  {
    auto probe = as_unknown_user;
    probe.push_back("/bin/true");
    Child child = start(probe, env_);
    if (child.pid <= 0 || child.wait(10s) != std::optional<int>(0)) GTEST_SKIP() << "no user namespaces here";
  }
  env_.erase("HOME");
  env_.erase("XDG_CACHE_HOME");
  auto argv = as_unknown_user;
  argv.push_back((build_dir() / "norva-desktop").string());
  Child child = start(argv, env_);
  ASSERT_GT(child.pid, 0);
  auto window = x11::wait_for_window("NORVA", child.pid, 30s);
  ASSERT_TRUE(window.has_value()) << "no window titled NORVA appeared";
  // The web view makes its storage folder once the page has come up.
  const auto program = temp_ / "data" / "NORVA";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(program / "webview" / "storage") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::is_directory(program / "webview" / "storage")) << "no storage in the data folder";
  EXPECT_TRUE(std::filesystem::is_directory(program / "cache" / "webview")) << "no cache in the program's folder";
  ASSERT_TRUE(x11::send_close(window->id));
  EXPECT_EQ(child.wait(30s), std::optional<int>(0));
}

TEST(DesktopStartup, UpdaterSettingsWithoutPubkeyFailTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto without = [](const char* member) {
    auto ctx = app_context::build_app_context(app_context::embedded_asset_table());
    ctx.config.plugins["updater"].erase(member);
    return ctx;
  };
  auto built = startup::build_window(without("pubkey"), commands::invoke_handler, true, [](int) {});
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().find("pubkey"), std::string::npos);

  // The whole start-up: the message and exit code 101.
  TempDir temp;
  auto env = startup::default_environment(startup::make_window_builder);
  env.build_context = [&](const app_context::AssetTable& assets) {
    auto ctx = app_context::build_app_context(assets);
    ctx.config.plugins["updater"].erase("pubkey");
    return ctx;
  };
  env.local_app_data = [&] { return std::optional<std::filesystem::path>(temp.path()); };
  EXPECT_EXIT(startup::desktop_main({"norva-desktop"}, env), ::testing::ExitedWithCode(101),
              "error while building NORVA desktop: failed to initialize plugin `updater`: missing field `pubkey`");
}

TEST(DesktopStartup, UnknownUpdaterMembersChangeNothing) {
  for (const char* member : {"_comment", "active"}) {
    auto ctx = app_context::build_app_context(app_context::embedded_asset_table());
    ctx.config.plugins["updater"].erase(member);
    auto settings = webview::read_updater_settings(ctx.config.plugins["updater"]);
    ASSERT_TRUE(settings.has_value()) << member;
    EXPECT_TRUE(settings->endpoints.empty());
  }
  struct Case {
    const char* settings;
    bool ok;
  };
  const Case cases[] = {
      {R"({"pubkey":"k"})", true},
      {R"({"pubkey":"k","endpoints":null})", true},
      {R"({"pubkey":"k","endpoints":["https://u.example/x"]})", true},
      {R"({"pubkey":7})", false},
      {R"({})", false},
      {R"({"pubkey":"k","endpoints":"https://u.example"})", false},
      {R"({"pubkey":"k","endpoints":[1]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview::read_updater_settings(json::Json::parse(c.settings)).has_value(), c.ok) << c.settings;
  }
}

}  // namespace
}  // namespace norva::test
