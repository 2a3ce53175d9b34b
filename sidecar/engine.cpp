#include "sidecar/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace norva::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEngineLineLimit = 16 * 1024 * 1024;
constexpr std::size_t kErrorTextLimit = 64 * 1024;
constexpr std::size_t kConfigLimit = 1024 * 1024;
constexpr std::size_t kCatalogLimit = 16 * 1024 * 1024;
constexpr auto kCatalogLimitTime = std::chrono::seconds(20);

// The folder this program's file lies in, where the CLI is installed beside it.
std::optional<fs::path> own_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<Json> parse_line(std::string_view line) {
  // The CLI's own events may repeat a key (a web search item does); keep the last.
  auto value = json::read_strict_detailed(line, {json::kMaxDepth, json::DuplicateKeys::keep_last});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The token rule of security-alarm event types.
std::string event_token(std::string text) {
  if (text.empty() || text.size() > 120) return "unknown_action_event";
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return "unknown_action_event";
  }
  return text;
}

Failure tool_action(std::string kind) {
  return Failure{"connector_tool_action_rejected", event_token("codex_" + kind), 1, std::nullopt};
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<EnginePaths> locate_folders() {
  auto data = folders::local_app_data();
  if (!data) return fail("connector_codex_home_unavailable");
  EnginePaths paths;
  fs::path norva = *data / "NORVA";
  fs::path root = norva / "codex";
  paths.codex_home = root / "home";
  paths.customer_home = root / "customer-home";
  paths.work_root = root / "runs";
  for (const auto& dir : {norva, root, paths.codex_home, paths.work_root}) {
    if (!files::create_private_directory(dir)) return fail("connector_codex_home_unavailable");
  }
  return paths;
}

Result<EnginePaths> locate_engine() {
  auto own = own_folder();
  if (!own) return fail("connector_official_runtime_unavailable");
  fs::path codex = *own / "codex";
  struct stat st {};
  if (::stat(codex.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(codex.c_str(), X_OK) != 0) {
    return fail("connector_official_runtime_unavailable");
  }
  auto paths = locate_folders();
  if (!paths) return paths;
  paths->codex = codex;
  // The CLI reads config.toml in its home (a model provider may be set there), but a
  // setting on its command line cannot take away MCP servers named there, and each one
  // is a program the CLI would start and a source of tools: such a file is refused.
  const fs::path config = paths->codex_home / "config.toml";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(config, ec))) {
    auto text = files::read_regular_file_bounded(config, kConfigLimit);
    if (!text || text->find("mcp_servers") != std::string::npos) return fail("connector_codex_config_refused");
  }
  return paths;
}

std::vector<std::string> engine_settings() {
  std::vector<std::string> out;
  auto set = [&](std::string setting) {
    out.push_back("-c");
    out.push_back(std::move(setting));
  };
  set("cli_auth_credentials_store=\"keyring\"");
  set("sandbox_mode=\"read-only\"");
  set("web_search=\"disabled\"");  // the hosted search tool
  set("mcp_servers={}");
  set("notify=[]");  // no program started after a turn
  // Asking the user mid-turn (a tool of its own, offered in every mode).
  set("tools.experimental_request_user_input.enabled=false");
  // Skills: neither the bundled ones nor the block that lists skills to the model.
  set("skills.bundled.enabled=false");
  set("skills.include_instructions=false");
  // Instruction blocks that describe the CLI's own harness (sandbox and approvals,
  // the shell and folder, apps, collaboration modes) rather than the task.
  set("include_permissions_instructions=false");
  set("include_environment_context=false");
  set("include_apps_instructions=false");
  set("include_collaboration_mode_instructions=false");
  // A shell tool could ask for a login shell, which runs the user's profile.
  set("allow_login_shell=false");
  // The tools and agent features that 0.169 lets a setting switch off. The shell
  // snapshot would start the user's login shell at every thread start and keep every
  // exported variable in the CLI's home.
  static constexpr std::array kFeaturesOff = {
      "shell_tool",
      "shell_snapshot",
      "unified_exec",
      "view_image",
      "apps",
      "plugins",
      "remote_plugin",
      "skill_search",
      "tool_suggest",
      "image_generation",
      "browser_use",
      "browser_use_external",
      "computer_use",
      "in_app_browser",
      "hooks",
      "sleep_tool",
      "goals",
      "multi_agent",
      "multi_agent_v2",
      "code_mode",
      "code_mode_only",
      "code_mode_host",
      "js_repl",
      "memories",
      "request_permissions_tool",
      "default_mode_request_user_input",
      "search_tool",
      "tool_search",
      "standalone_web_search",
  };
  for (const char* feature : kFeaturesOff) set(std::string("features.") + feature + "=false");
  return out;
}

std::vector<std::string> engine_environment(const EnginePaths& paths) {
  std::vector<std::string> env;
  env.push_back("CODEX_HOME=" + paths.codex_home.string());
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("LANG=C.UTF-8");
  // HOME for the CLI's own lookups (from the user database when the environment has
  // none); the session bus (and its runtime folder) for the keyring; certificate
  // locations when the user has set them.
  if (auto home = folders::home()) env.push_back("HOME=" + home->string());
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

namespace {

// The folder open and locked (shared by nobody), or none when it cannot be.
files::UniqueFd lock_folder(const fs::path& dir) {
  files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

// The entries of a folder whose names begin with `prefix`; none when it cannot be read.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// A TOML basic string.
std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const fs::path& parent) {
  // A sidecar tidying up at its start may take a folder in the instant between its
  // making and its locking; then another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string templ = (parent / "run-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return fail("connector_codex_home_unavailable");
    files::UniqueFd lock = lock_folder(templ);
    struct stat held {}, named {};
    if (lock && ::fstat(lock.get(), &held) == 0 && held.st_nlink > 0 && ::lstat(templ.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      return WorkFolder(fs::path(templ), std::move(lock));
    }
  }
  return fail("connector_codex_home_unavailable");
}

bool WorkFolder::remove() {
  if (path_.empty()) return true;
  std::error_code ec;
  fs::remove_all(path_, ec);  // never follows links inside
  bool gone = !fs::exists(fs::symlink_status(path_, ec));
  if (gone) {
    path_.clear();
    lock_.reset();
  }
  return gone;
}

void remove_leftovers(const EnginePaths& paths) {
  std::error_code ec;
  for (const fs::path& parent : {paths.work_root, paths.customer_home}) {
    for (const auto& entry : entries_named(parent, "run-")) {
      if (!fs::is_directory(fs::symlink_status(entry, ec))) {
        fs::remove(entry, ec);  // nothing the sidecar makes, never followed
        continue;
      }
      // A folder whose lock can be taken has no live sidecar any more.
      if (files::UniqueFd held = lock_folder(entry)) fs::remove_all(entry, ec);
    }
  }
  fs::remove_all(paths.codex_home / "shell_snapshots", ec);
}

std::optional<CliOutcome> run_cli(const EnginePaths& paths, const std::vector<std::string>& args,
                                  Clock::time_point deadline, std::size_t output_limit) {
  EngineCommand command;
  command.program = paths.codex;
  command.args = engine_settings();
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.environment = engine_environment(paths);
  command.working_directory = paths.codex_home;
  command.pipe_stdout = true;
  command.pipe_stderr = true;
  auto child = EngineChild::start(command);
  if (!child) return CliOutcome{127, {}, {}};
  CliOutcome outcome;
  std::array<pollfd, 2> fds{pollfd{child->stdout_fd().get(), POLLIN, 0}, pollfd{child->stderr_fd().get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&outcome.output_text, &outcome.error_text};
  const std::array<std::size_t, 2> limits{output_limit, kErrorTextLimit};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;  // the child goes with its handle
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
      } else if (sinks[i]->size() < limits[i]) {
        sinks[i]->append(chunk, std::min(static_cast<std::size_t>(n), limits[i] - sinks[i]->size()));
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto code = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!code) return std::nullopt;
  outcome.exit_code = *code;
  return outcome;
}

namespace {

// The CLI's catalog with every model's tool mode, agent collaboration, built-in extra
// tools and patch tool taken away; none when the value is no catalog or has no model.
std::optional<Json> catalog_without_tools(Json catalog) {
  if (!catalog.is_object() || !catalog.contains("models") || !catalog["models"].is_array() ||
      catalog["models"].empty()) {
    return std::nullopt;
  }
  for (Json& model : catalog["models"]) {
    if (!model.is_object() || !model.contains("slug") || !model["slug"].is_string()) return std::nullopt;
    // "code_mode_only" offers the model nothing but a JavaScript host that reaches the
    // shell and the patch tool; without a mode the model gets the plain tool list,
    // which the settings leave empty.
    model["tool_mode"] = nullptr;
    // The collaboration tools (spawn_agent and its kin) and their instructions.
    model["multi_agent_version"] = nullptr;
    model["multi_agent_reasoning_effort"] = nullptr;
    // Tools a model brings along whatever the features say.
    model["experimental_supported_tools"] = Json::array();
    model["apply_patch_tool_type"] = nullptr;
    model["supports_search_tool"] = false;
    model["node_repl_disabled"] = true;
    model["include_skills_usage_instructions"] = false;
    model["include_apps_usage_instructions"] = false;
    model["include_plugin_usage_instructions"] = false;
  }
  return catalog;
}

// True when `text` is a catalog as the sidecar writes it: one with a model, and with
// nothing left to take away.
bool is_catalog_without_tools(std::string_view text) {
  auto catalog = json::read_strict(text);
  if (!catalog) return false;
  auto stripped = catalog_without_tools(*catalog);
  return stripped && *stripped == *catalog;
}

constexpr std::string_view kCatalogPrefix = "model-catalog-";

fs::path catalog_file(const fs::path& home, const std::string& build) {
  return home / (std::string(kCatalogPrefix) + build + ".json");
}
fs::path catalog_lock(const fs::path& home, const std::string& build) {
  return home / (std::string(kCatalogPrefix) + build + ".lock");
}

// The lock file of a build's catalog, open and locked as `how` says (flock's LOCK_SH,
// or LOCK_EX | LOCK_NB); none when it cannot be, or when the name no longer leads to
// the file locked because its catalog was removed meanwhile.
files::UniqueFd lock_catalog(const fs::path& lock, int how) {
  files::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return {};
  int r = 0;
  while ((r = ::flock(fd.get(), how)) != 0 && errno == EINTR) {
  }
  struct stat held {}, named {};
  if (r != 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || ::lstat(lock.c_str(), &named) != 0 ||
      named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    return {};
  }
  return fd;
}

// The catalogs of other builds of the CLI that no conversation holds: an update of the
// program leaves the old build's behind, and another installed release of the program
// may be running with its own. A conversation locks its build's catalog before it
// looks at the file, so a catalog that can be locked alone is used by nobody.
void remove_unused_catalogs(const fs::path& home, const std::string& own_build) {
  std::set<std::string> builds;
  for (const auto& entry : entries_named(home, kCatalogPrefix)) {
    const std::string name = entry.filename().string();
    for (std::string_view suffix : {std::string_view(".json"), std::string_view(".lock")}) {
      if (ends_with(name, suffix)) {
        builds.insert(name.substr(kCatalogPrefix.size(), name.size() - kCatalogPrefix.size() - suffix.size()));
      }
    }
  }
  builds.erase(own_build);
  for (const auto& build : builds) {
    files::UniqueFd alone = lock_catalog(catalog_lock(home, build), LOCK_EX | LOCK_NB);
    if (!alone) continue;
    std::error_code ec;
    fs::remove(catalog_file(home, build), ec);
    // The lock file last, still locked: one who waits for it then finds it gone and
    // starts over with a new one.
    fs::remove(catalog_lock(home, build), ec);
  }
}

}  // namespace

Result<ModelCatalog> model_catalog(const EnginePaths& paths, Clock::time_point deadline) {
  // One file per build of the CLI, made once: asking the CLI for its catalog costs a
  // start of its own.
  struct stat cli {};
  if (::stat(paths.codex.c_str(), &cli) != 0) return fail("connector_official_runtime_unavailable");
  const std::string build = std::to_string(cli.st_size) + "-" + std::to_string(cli.st_mtim.tv_sec) + "." +
                            std::to_string(cli.st_mtim.tv_nsec) + "-" + std::to_string(cli.st_ino);
  const fs::path file = catalog_file(paths.codex_home, build);
  ModelCatalog catalog{"model_catalog_json=" + toml_string(file.string()), {}};
  // Taken before the file is looked at, so that it cannot go between the look and the
  // CLI's start. A new attempt is needed only when the lock file was removed meanwhile.
  for (int attempt = 0; attempt < 5 && !catalog.in_use; ++attempt) {
    catalog.in_use = lock_catalog(catalog_lock(paths.codex_home, build), LOCK_SH);
  }
  if (!catalog.in_use) return fail("connector_codex_home_unavailable");
  // Only this code writes the file, whole or not at all; anything else found there
  // (cut short, or without models) came from outside, and is made again.
  auto kept = files::read_regular_file_bounded(file, kCatalogLimit);
  if (!kept || !is_catalog_without_tools(*kept)) {
    auto bundled = run_cli(paths, {"debug", "models", "--bundled"},
                           std::min(deadline, Clock::now() + kCatalogLimitTime), kCatalogLimit);
    if (!bundled) return fail("connector_sidecar_timeout");
    if (bundled->exit_code != 0) return fail("connector_official_runtime_unavailable");
    auto read = json::read_strict(bundled->output_text);
    auto stripped = read ? catalog_without_tools(std::move(*read)) : std::nullopt;
    if (!stripped) return fail("connector_official_runtime_unavailable");
    // Flushed under a name of this process alone and then moved over the file, so
    // that conversations starting side by side never read half of it.
    const fs::path tmp = paths.codex_home / ("model-catalog." + std::to_string(::getpid()) + ".tmp");
    if (!files::write_atomic(tmp, json::write_compact(*stripped)) || ::rename(tmp.c_str(), file.c_str()) != 0) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return fail("connector_codex_home_unavailable");
    }
    // Should the move not last, the file is simply missing and made again.
    (void)files::fsync_directory(paths.codex_home);
  }
  remove_unused_catalogs(paths.codex_home, build);
  return catalog;
}

EngineCommand app_server_command(const EnginePaths& paths, const fs::path& cwd, const ModelCatalog& catalog) {
  EngineCommand command;
  command.program = paths.codex;
  command.args = engine_settings();
  command.args.push_back("-c");
  command.args.push_back(catalog.setting);
  command.args.push_back("app-server");
  command.environment = engine_environment(paths);
  command.working_directory = cwd;
  command.pipe_stdin = true;
  command.pipe_stdout = true;
  return command;
}

// ---- app-server conversation ----

namespace {

// An error reply of the server that refuses a turn's input as too long.
bool refused_as_too_large(const Json& reply) {
  const Json* error = member(reply, "error");
  const Json* data = error ? member(*error, "data") : nullptr;
  return data && string_member(*data, "input_error_code") == "input_too_large";
}

}  // namespace

Result<Conversation> Conversation::open(const EnginePaths& paths, const fs::path& cwd, const std::string& model,
                                        const std::string& base_instructions, Clock::time_point deadline) {
  auto catalog = model_catalog(paths, deadline);
  if (!catalog) return std::unexpected(catalog.error());
  auto child = EngineChild::start(app_server_command(paths, cwd, *catalog));
  if (!child) return fail("connector_official_runtime_unavailable");
  Conversation c;
  c.catalog_in_use_ = std::move(catalog->in_use);
  c.child_ = std::move(*child);
  c.reader_.emplace(c.child_.stdout_fd().get(), kEngineLineLimit);
  // A CLI that stops reading its input may hold a write only until the deadline of the
  // request it belongs to.
  const int flags = ::fcntl(c.child_.stdin_fd().get(), F_GETFL);
  if (flags < 0 || ::fcntl(c.child_.stdin_fd().get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(c.broken_with(Failure{"connector_official_runtime_unavailable"}));
  }

  Json init = Json::object();
  init["clientInfo"] = Json{{"name", "norva_desktop"}, {"title", "NORVA desktop"}, {"version", "0.1.37"}};
  // The raw model items are an experimental field; they show every tool call the
  // model makes, also calls of tools that are switched off.
  init["capabilities"] = Json{{"experimentalApi", true}};
  if (auto r = c.call("initialize", std::move(init), deadline); !r) return std::unexpected(r.error());
  if (auto f = c.send(Json{{"method", "initialized"}}, deadline)) return std::unexpected(c.broken_with(*f));

  Json start = Json::object();
  start["model"] = model;
  start["cwd"] = cwd.string();
  start["sandbox"] = "read-only";
  start["approvalPolicy"] = "untrusted";
  start["ephemeral"] = true;
  start["baseInstructions"] = base_instructions;
  start["experimentalRawEvents"] = true;
  auto started = c.call("thread/start", std::move(start), deadline);
  if (!started) return std::unexpected(started.error());
  const Json* thread = member(*started, "thread");
  c.thread_id_ = thread ? string_member(*thread, "id") : std::string();
  if (c.thread_id_.empty()) return std::unexpected(c.broken_with(Failure{"connector_codex_protocol_failed"}));
  return c;
}

std::optional<Failure> Conversation::send(const Json& message, Clock::time_point deadline) {
  if (!child_.stdin_fd()) return std::nullopt;
  std::string line = json::write_compact(message);
  line.push_back('\n');
  auto written = write_all_by(child_.stdin_fd().get(), line, deadline);
  // A CLI that has gone shows it in its output, which ends.
  if (!written && written.error() == WriteError::timeout) return Failure{"connector_sidecar_timeout"};
  return std::nullopt;
}

Failure Conversation::broken_with(Failure failure) {
  broken_ = true;
  child_.stdin_fd().reset();
  child_.kill_group();
  return failure;
}

// A tool action, an approval request, a failed turn or a message the sidecar cannot
// read seen in one message of the server; none when the message is harmless.
std::optional<Failure> Conversation::watch(const Json& message, const std::string& turn_id,
                                           Clock::time_point deadline) {
  const Failure unreadable{"connector_codex_protocol_failed"};
  const Json* method_value = member(message, "method");
  if (!method_value) return std::nullopt;  // a reply to no request of ours
  if (!method_value->is_string()) return unreadable;
  const std::string method = method_value->get<std::string>();
  const Json* params = member(message, "params");
  if (params && !params->is_object()) return unreadable;
  if (const Json* id = member(message, "id")) {
    // Every request of the server to its client asks to let something happen
    // (a command, a file change, a tool's input); none is ever granted.
    if (ends_with(method, "requestApproval") || method == "execCommandApproval" || method == "applyPatchApproval" ||
        method == "item/tool/call" || method == "item/tool/requestUserInput" ||
        method == "mcpServer/elicitation/request") {
      return tool_action(method == "item/tool/call" ? "dynamic_tool_call" : "approval_request");
    }
    return send(Json{{"id", *id}, {"error", Json{{"code", -32601}, {"message", "not supported"}}}}, deadline);
  }
  if (!params) return std::nullopt;
  if (method == "item/started" || method == "item/completed") {
    const Json* item = member(*params, "item");
    const Json* type_value = item ? member(*item, "type") : nullptr;
    // What an item does is known only from its kind.
    if (!type_value || !type_value->is_string()) return unreadable;
    const std::string type = type_value->get<std::string>();
    if (type == "agentMessage") {
      if (method == "item/completed") {
        const Json* text = member(*item, "text");
        if (!text || !text->is_string()) return unreadable;
        last_agent_text_ = text->get<std::string>();
      }
      return std::nullopt;
    }
    // Items that only carry text; every other kind (commands, file changes, tool and
    // agent calls, and any kind this list does not know) is a tool action.
    if (type == "userMessage" || type == "reasoning" || type == "plan" || type == "contextCompaction" ||
        type == "enteredReviewMode" || type == "exitedReviewMode") {
      return std::nullopt;
    }
    return tool_action(type.empty() ? "item" : type);
  }
  if (method == "rawResponseItem/completed") {
    const Json* item = member(*params, "item");
    const Json* type_value = item ? member(*item, "type") : nullptr;
    if (!type_value || !type_value->is_string()) return unreadable;
    const std::string type = type_value->get<std::string>();
    if (ends_with(type, "_call")) return tool_action(type);
    return std::nullopt;
  }
  if (method == "thread/tokenUsage/updated") {
    const Json* usage = member(*params, "tokenUsage");
    const Json* total = usage ? member(*usage, "total") : nullptr;
    const Json* input_value = total ? member(*total, "inputTokens") : nullptr;
    const Json* output_value = total ? member(*total, "outputTokens") : nullptr;
    const auto input = input_value ? json::as_u64(*input_value) : std::nullopt;
    const auto output = output_value ? json::as_u64(*output_value) : std::nullopt;
    // A count the sidecar cannot read would make the turn's usage wrong.
    if (!input || !output) return unreadable;
    total_input_ = *input;
    total_output_ = *output;
    if (!turn_id.empty() && string_member(*params, "turnId") == turn_id) usage_seen_ = true;
    return std::nullopt;
  }
  if (method == "error" && !turn_id.empty()) {
    const Json* retry = member(*params, "willRetry");
    if (retry && retry->is_boolean() && retry->get<bool>()) return std::nullopt;
    const Json* error = member(*params, "error");
    std::string text = error ? json::write_compact(*error) : std::string();
    bool unauthorized = text.find("401") != std::string::npos || text.find("nauthorized") != std::string::npos;
    turn_error_ = Failure{unauthorized ? "connector_codex_not_authenticated" : "connector_codex_turn_failed"};
  }
  return std::nullopt;
}

std::expected<Json, Failure> Conversation::next_message(Clock::time_point deadline) {
  for (;;) {
    auto line = reader_->next(deadline);
    if (!line) {
      return std::unexpected(broken_with(Failure{
          line.error() == LineError::timeout ? "connector_sidecar_timeout" : "connector_codex_protocol_failed"}));
    }
    // A line that is no JSON object carries nothing the sidecar acts on.
    if (auto message = parse_line(*line)) return std::move(*message);
  }
}

std::expected<Json, Failure> Conversation::call(const std::string& method, Json params, Clock::time_point deadline) {
  if (broken_) return std::unexpected(Failure{"connector_codex_control_closed"});
  const std::int64_t id = next_id_++;
  if (auto f = send(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}, deadline)) {
    return std::unexpected(broken_with(*f));
  }
  for (;;) {
    auto message = next_message(deadline);
    if (!message) return std::unexpected(message.error());
    const Json* mid = member(*message, "id");
    if (mid && !member(*message, "method")) {
      if (json::as_i64(*mid) != id) continue;  // a reply to a request the sidecar never sent
      // Every method the sidecar calls answers with an object.
      if (const Json* result = member(*message, "result"); result && result->is_object()) return *result;
      // The CLI takes at most 1,048,576 characters of input in one turn, fewer than the
      // desktop may send; it says so before starting anything, so the thread lives on.
      if (refused_as_too_large(*message)) return std::unexpected(Failure{"connector_task_too_large"});
      return std::unexpected(broken_with(Failure{"connector_codex_protocol_failed"}));
    }
    if (auto f = watch(*message, {}, deadline)) return std::unexpected(broken_with(*f));
  }
}

Result<TurnAnswer> Conversation::run_turn(const TurnRequest& request) {
  if (broken_) return fail("connector_codex_control_closed");
  last_agent_text_.clear();
  turn_error_.reset();
  usage_seen_ = false;
  const std::uint64_t input_before = total_input_, output_before = total_output_;
  Json params = Json::object();
  params["threadId"] = thread_id_;
  params["input"] = Json::array({Json{{"type", "text"}, {"text", request.text}, {"text_elements", Json::array()}}});
  params["outputSchema"] = request.output_schema;
  params["model"] = request.model;
  if (request.effort) params["effort"] = *request.effort;
  auto started = call("turn/start", std::move(params), request.deadline);
  if (!started) return std::unexpected(started.error());
  const Json* turn = member(*started, "turn");
  const std::string turn_id = turn ? string_member(*turn, "id") : std::string();
  if (turn_id.empty()) return std::unexpected(broken_with(Failure{"connector_codex_protocol_failed"}));
  for (;;) {
    auto message = next_message(request.deadline);
    if (!message) return std::unexpected(message.error());
    if (auto f = watch(*message, turn_id, request.deadline)) return std::unexpected(broken_with(*f));
    if (string_member(*message, "method") != "turn/completed") continue;
    const Json* p = member(*message, "params");
    const Json* done = p ? member(*p, "turn") : nullptr;
    const Json* status_value = done ? member(*done, "status") : nullptr;
    if (!status_value || !status_value->is_string() || string_member(*done, "id") != turn_id) {
      return std::unexpected(broken_with(Failure{"connector_codex_protocol_failed"}));
    }
    if (status_value->get<std::string>() != "completed") {
      Failure f = turn_error_.value_or(Failure{"connector_codex_turn_failed"});
      if (member(*done, "error") && f.error_code == "connector_codex_turn_failed") {
        std::string text = json::write_compact(*member(*done, "error"));
        if (text.find("401") != std::string::npos) f.error_code = "connector_codex_not_authenticated";
      }
      return std::unexpected(f);  // the thread itself stays usable
    }
    // The usage of the turn is a notification of its own, which may come after the
    // turn's end; wait for it a little.
    const auto grace = std::min(request.deadline, Clock::now() + std::chrono::seconds(5));
    while (!usage_seen_) {
      auto line = reader_->next(grace);
      if (!line) break;
      if (auto late = parse_line(*line)) {
        if (auto f = watch(*late, turn_id, request.deadline)) return std::unexpected(broken_with(*f));
      }
    }
    TurnAnswer answer;
    answer.text = last_agent_text_;
    answer.input_tokens = total_input_ >= input_before ? total_input_ - input_before : 0;
    answer.output_tokens = total_output_ >= output_before ? total_output_ - output_before : 0;
    return answer;
  }
}

void Conversation::close() {
  child_.stdin_fd().reset();
  child_.wait_for(std::chrono::seconds(5));
  child_.kill_group();
  broken_ = true;
}

}  // namespace norva::sidecar
