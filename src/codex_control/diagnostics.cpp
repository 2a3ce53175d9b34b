#include "codex_control/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "codex_control/control_channel.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace norva::codex {
namespace {

constexpr std::string_view kIdentityMembers[] = {"tenant_id", "user_id", "device_id", "execution_session_id",
                                                 "case_id",   "run_id",  "invocation_id"};

bool is_identity_value(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_role(const Json& value) {
  return value.is_string() && (value == "owner" || value == "preparer" || value == "reviewer");
}

bool matching_name(std::string_view name) {
  if (name.size() <= 6 || !name.starts_with("native-")) return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

// Rewrites the whole file inside the folder held open: the temporary file (".json"
// replaced by ".tmp") is made anew, flushed and renamed over the file.
bool write_file_replacing(const CodexDiagnosticsFile& file, std::string_view bytes) {
  const auto name = file.path.filename();
  auto temp = name;
  temp.replace_extension(".tmp");
  if (!files::replace_at(file.folder.get(), name.string(), temp.string(), bytes)) return false;
  // The rename reaches the disk where the file system can flush a folder; one that
  // cannot still gets its diagnostics.
  (void)::fsync(file.folder.get());
  return true;
}

}  // namespace

std::optional<std::filesystem::path> codex_diagnostics_folder() {
  auto roaming = folders::roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "NORVA" / "codex-diagnostics-v1";
}

Result<CodexDiagnosticsFile> open_codex_diagnostics(const std::filesystem::path& folder) {
  // The files name the user, the device and the session, and the folder's parent may be
  // the user's own, open to others (through a link at "NORVA"): the folder is the
  // program's own, made or narrowed to 0700 as start-up does with the data folder. A
  // link in its place, or a folder of another user, is refused before anything is
  // written. Such a user may still rename the folder away and put one of theirs at its
  // name: everything from here on goes through the handle of the folder checked. Where
  // the link leads to a file system without Unix modes, the folder's mode stays as the
  // mount gives it; it is used while no other user can write into it.
  auto held = files::open_private_directory(folder, files::Unnarrowable::keep_if_none_else_writes);
  if (!held) return fail(kDiagnosticsUnavailable);
  auto listing = files::list_directory(held->get());
  if (!listing) return fail(kDiagnosticsUnavailable);

  std::vector<files::DirEntry> kept;
  for (auto& entry : *listing) {
    if (matching_name(entry.name)) kept.push_back(std::move(entry));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const files::DirEntry& a, const files::DirEntry& b) { return a.modified_ns < b.modified_ns; });
  for (std::size_t i = 0; i + kKeptDiagnosticsFiles < kept.size(); ++i) {
    if (::unlinkat(held->get(), kept[i].name.c_str(), 0) != 0) return fail(kDiagnosticsUnavailable);
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return fail(kDiagnosticsUnavailable);
  CodexDiagnosticsFile file;
  file.path = folder / ("native-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".json");
  file.folder = std::move(*held);
  NORVA_TRY(record_codex_diagnostics_event(file, "native_start", Json::object()));
  return file;
}

void refresh_diagnostics_binding(CodexDiagnosticsFile& file, const Json& turn) {
  if (!turn.is_object()) return;
  for (auto member : kIdentityMembers) {
    const std::string key(member);
    auto it = turn.find(key);
    if (it != turn.end() && is_identity_value(*it)) file.binding[key] = *it;
  }
  auto role = turn.find("role");
  if (role != turn.end() && is_role(*role)) file.binding["role"] = *role;
}

Status record_codex_diagnostics_event(CodexDiagnosticsFile& file, std::string_view name, Json fields,
                                      std::optional<std::string_view> failure_code) {
  Json event = Json::object();
  event["at_ms"] = clock::unix_millis_now().value_or(0);
  event["binding"] = file.binding;
  event["event"] = std::string(name);
  event["fields"] = std::move(fields);
  if (failure_code && !file.first_failure) {
    Json first = Json::object();
    first["code"] = std::string(*failure_code);
    first["event"] = event;
    file.first_failure = std::move(first);
  }
  if (file.events.size() >= kMaxDiagnosticsEvents) file.events.pop_front();
  file.events.push_back(std::move(event));

  Json document = Json::object();
  document["binding"] = file.binding;
  document["events"] = Json::array();
  for (const auto& e : file.events) document["events"].push_back(e);
  document["first_failure"] = file.first_failure ? *file.first_failure : Json(nullptr);
  document["version"] = 1;
  std::string bytes;
  try {
    bytes = json::write_compact_sorted(document);
  } catch (const std::exception&) {
    return fail(kControlInvalid);
  }
  if (bytes.size() > kMaxDiagnosticsBytes) return fail(kDiagnosticsUnavailable);
  if (!write_file_replacing(file, bytes)) return fail(kDiagnosticsUnavailable);
  return {};
}

Result<CodexDiagnosticsFile> open_program_codex_diagnostics() {
  auto folder = codex_diagnostics_folder();
  if (!folder) return fail(kDiagnosticsUnavailable);
  // A link the user put at the program's folder (into a folder of dotfiles, say) is
  // theirs to point: it is used as it is, and nothing is narrowed through it. The
  // diagnostics folder below it is still the program's own (open_codex_diagnostics).
  const auto program_folder = files::create_private_directory(folder->parent_path());
  if (!program_folder && program_folder.error() != files::FileError::is_link) return fail(kDiagnosticsUnavailable);
  return open_codex_diagnostics(*folder);
}

Status record_home_preparation_failure(const Json& turn, std::string_view code) {
  auto file = open_program_codex_diagnostics();
  if (!file) return fail(file.error());
  refresh_diagnostics_binding(*file, turn);
  return record_codex_diagnostics_event(*file, "home_preparation_failed", Json::object(), code);
}

}  // namespace norva::codex
