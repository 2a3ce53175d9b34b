#pragma once
// Codex diagnostics files: one small JSON document per customer-runtime sidecar (and
// per failed home preparation), rewritten whole after every event, so that a failed or
// stuck turn can be examined later without any secret or content of the turn.
//
// Folder: NORVA/codex-diagnostics-v1 in the roaming application data folder, private to
// the user (0700) like the program's other folders; a symbolic link in its place, or a
// folder of another user, is refused. The folder that passed those checks is held open
// for as long as its file is written, and every file operation goes through that handle:
// a folder or link put at its name later (the user's link at "NORVA" may lead into a
// folder others can write to) gets nothing. Files "native-<pid>-<ns since 1970>.json",
// written through "<same name>.tmp", made anew for every write, and a rename; a new file
// prunes the folder to the 15 newest (by modification time). A document holds at most
// 64 events and 131,072 bytes.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace norva::codex {

using json::Json;

inline constexpr std::string_view kDiagnosticsUnavailable = "connector_codex_diagnostics_unavailable";
inline constexpr std::size_t kMaxDiagnosticsEvents = 64;
inline constexpr std::size_t kMaxDiagnosticsBytes = 131072;
inline constexpr std::size_t kKeptDiagnosticsFiles = 15;

struct CodexDiagnosticsFile {
  std::filesystem::path path;  // where the file was made, for its readers; never written through
  files::UniqueFd folder;      // the diagnostics folder as checked when the file was opened
  Json binding = Json::object();
  std::optional<Json> first_failure;  // {"code", "event"}
  std::deque<Json> events;            // oldest first
};

// NORVA/codex-diagnostics-v1 under the roaming application data folder; none when that
// folder is unknown.
std::optional<std::filesystem::path> codex_diagnostics_folder();
// open_codex_diagnostics in codex_diagnostics_folder(), once the program's folder in the
// roaming data ("NORVA") has been made private to the user: the files name the user,
// the device and the session. A symbolic link the user put at "NORVA" is used as it is.
Result<CodexDiagnosticsFile> open_program_codex_diagnostics();

// Makes the folder private (open_private_directory) and keeps it open in the file,
// prunes old files, names the new file and records "native_start". A folder whose mode
// cannot be narrowed (a file system without Unix modes) is used when no other user can
// write into it, and refused otherwise.
Result<CodexDiagnosticsFile> open_codex_diagnostics(const std::filesystem::path& folder);

// Copies the turn's acceptable identity values into the binding; others leave it alone.
void refresh_diagnostics_binding(CodexDiagnosticsFile& file, const Json& turn);

// Appends one event and rewrites the file. The event stays in memory even when the
// write fails.
Status record_codex_diagnostics_event(CodexDiagnosticsFile& file, std::string_view name, Json fields,
                                      std::optional<std::string_view> failure_code = std::nullopt);

// A fresh file with "native_start" and "home_preparation_failed" carrying `code`.
Status record_home_preparation_failure(const Json& turn, std::string_view code);

}  // namespace norva::codex
