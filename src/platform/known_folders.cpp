/*
 * Resolves the per-user XDG folders from environment variables, falling back to paths under the
 * home folder. home() is the shared base for every fallback; documents() also reads user-dirs.dirs
 * from the roaming folder. A folder that cannot be resolved is returned as none, never as a
 * relative path.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace norva::folders {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and relative values all count as unset, so "documents" in XDG_DATA_HOME falls
  // back to ~/.local/share.
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// Reads XDG_DOCUMENTS_DIR from user-dirs.dirs: a shell-style line
// XDG_DOCUMENTS_DIR="$HOME/Documents" whose value is "$HOME/..." or absolute.
std::optional<std::filesystem::path> user_dirs_documents(const std::filesystem::path& config,
                                                         const std::filesystem::path& home_dir) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // Only lines that begin with the key are considered, and the first such line decides the
    // result, even when its value is refused.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The value must be double-quoted; an unquoted or half-quoted value gives none, and
    // documents() then uses ~/Documents.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // "$HOME/Papers" becomes home_dir/"Papers"; the six characters of "$HOME/" are dropped.
    if (value.rfind("$HOME/", 0) == 0) return home_dir / value.substr(6);
    if (value == "$HOME") return std::nullopt;  // the home folder itself means "not set"
    if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  if (auto h = absolute_env("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report -1 when it has no bound, so 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> cache() {
  if (auto d = absolute_env("XDG_CACHE_HOME")) return d;
  if (auto h = home()) return *h / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> documents() {
  auto h = home();
  if (!h) return std::nullopt;
  // The roaming folder is XDG_CONFIG_HOME or ~/.config, so user-dirs.dirs is read from there.
  if (auto config = roaming_app_data()) {
    if (auto d = user_dirs_documents(*config, *h)) return d;
  }
  return *h / "Documents";
}

}  // namespace norva::folders
