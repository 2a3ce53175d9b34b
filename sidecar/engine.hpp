#pragma once
// Everything the sidecar needs to drive the Codex CLI: where the CLI and its private
// folders are, the environment and settings it always runs with, one-shot CLI
// commands, and conversations over its app-server protocol.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "sidecar/engine_child.hpp"
#include "sidecar/line_reader.hpp"

namespace norva::sidecar {

using json::Json;
using Clock = std::chrono::steady_clock;

// What the sidecar prints as its failure report (the desktop's SidecarFailure).
struct Failure {
  std::string error_code;
  std::optional<std::string> event_type;
  std::optional<std::uint64_t> tool_action_count;
  std::optional<bool> filesystem_cleanup_failed;
};
template <class T>
using Result = std::expected<T, Failure>;
inline std::unexpected<Failure> fail(std::string code) { return std::unexpected(Failure{std::move(code)}); }

// Writes every byte, retrying partial writes; stops at the first error.
void write_all(int fd, std::string_view bytes);

struct EnginePaths {
  std::filesystem::path codex;          // the CLI beside the sidecar's own executable
  std::filesystem::path codex_home;     // the CLI's private home (CODEX_HOME)
  std::filesystem::path customer_home;  // working area of customer-runtime sessions
  std::filesystem::path work_root;      // parent of the one-shot runs' working folders
};

// The folders are created (mode 0700) on the way; the CLI must be a regular file.
Result<EnginePaths> locate_engine();
// Only the folders, for the customer-home commands, which never start the CLI.
Result<EnginePaths> locate_folders();

// The settings every CLI start carries ahead of its sub-command: credentials only in
// the keyring, a read-only sandbox, no MCP servers, no skills, no shell snapshot (the
// user's login shell is never started), and every tool and agent feature that can be
// switched off switched off. (The approval policy is a setting of each app-server
// thread: the CLI refuses it in the configuration.)
std::vector<std::string> engine_settings();
std::vector<std::string> engine_environment(const EnginePaths& paths);

// The model catalog every conversation runs with: the CLI's own bundled catalog with
// each model's tool mode (code mode), agent collaboration, built-in extra tools and
// patch tool taken away, so that the model is offered no tool at all. Kept in the CLI's
// home, one file per build of the CLI, and made again whenever the file there is not
// such a catalog (the CLI refuses to start over a damaged one).
struct ModelCatalog {
  std::string setting;  // points the CLI at the file
  // A shared lock on the build's catalog, to be held for as long as a CLI started with
  // the setting may read the file: the sidecar of another build removes a catalog only
  // when it can lock it alone.
  files::UniqueFd in_use;
};
Result<ModelCatalog> model_catalog(const EnginePaths& paths, Clock::time_point deadline);

// The whole command of an app-server conversation in `cwd`, as the sidecar starts it.
EngineCommand app_server_command(const EnginePaths& paths, const std::filesystem::path& cwd,
                                 const ModelCatalog& catalog);

// What ended runs leave behind, removed at every start of the sidecar: the working
// folders of runs and conversations whose sidecar is gone (a live one holds a lock on
// its folder), and shell snapshots an older release of the sidecar let the CLI write.
void remove_leftovers(const EnginePaths& paths);

// A fresh, empty, private folder that is removed again when the object goes. It is
// locked for as long as the object lives, which tells the next sidecar that it is
// still in use.
class WorkFolder {
 public:
  static Result<WorkFolder> create(const std::filesystem::path& parent);
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  // True when the folder is gone (or was never made).
  bool remove();

 private:
  WorkFolder(std::filesystem::path p, files::UniqueFd lock) : path_(std::move(p)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  files::UniqueFd lock_;
};

struct CliOutcome {
  int exit_code = -1;
  std::string output_text;  // the CLI's standard output, bounded
  std::string error_text;   // its standard error, bounded
};
// Runs one CLI command (settings + args) to its end, keeping at most `output_limit`
// bytes of its standard output; none when the deadline passes, and the child is then
// gone.
std::optional<CliOutcome> run_cli(const EnginePaths& paths, const std::vector<std::string>& args,
                                  Clock::time_point deadline, std::size_t output_limit = 64 * 1024);

struct TurnRequest {
  std::string model;
  std::optional<std::string> effort;
  std::string text;
  Json output_schema;  // an object
  Clock::time_point deadline;
};

struct TurnAnswer {
  std::string text;  // the final agent message
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// One thread of the CLI's app-server. Every failure leaves it broken and its process
// group ended.
class Conversation {
 public:
  static Result<Conversation> open(const EnginePaths& paths, const std::filesystem::path& cwd, const std::string& model,
                                   const std::string& base_instructions, Clock::time_point deadline);
  Conversation(Conversation&&) noexcept = default;
  Conversation& operator=(Conversation&&) noexcept = default;

  Result<TurnAnswer> run_turn(const TurnRequest& request);
  bool broken() const { return broken_; }
  // Asks the server to end (standard input closed), then ends its group.
  void close();

 private:
  Conversation() = default;
  std::expected<Json, Failure> call(const std::string& method, Json params, Clock::time_point deadline);
  // The next message of the server, parsed; a line that is no JSON object is skipped.
  std::expected<Json, Failure> next_message(Clock::time_point deadline);
  // `deadline` bounds the answer the message may need.
  std::optional<Failure> watch(const Json& message, const std::string& turn_id, Clock::time_point deadline);
  Failure broken_with(Failure failure);
  // A failure only when the CLI has not taken the whole message by the deadline.
  std::optional<Failure> send(const Json& message, Clock::time_point deadline);

  files::UniqueFd catalog_in_use_;  // released after the CLI has gone
  EngineChild child_;
  std::optional<LineReader> reader_;
  std::string thread_id_;
  std::int64_t next_id_ = 1;
  std::uint64_t total_input_ = 0, total_output_ = 0;
  bool broken_ = false;
  // Filled while a turn runs.
  std::string last_agent_text_;
  std::optional<Failure> turn_error_;
  bool usage_seen_ = false;
};

}  // namespace norva::sidecar
