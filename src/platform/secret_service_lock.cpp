/*
 * Serialises use of the desktop Secret Service across processes of one user with a lock file. The
 * file name is derived from the session bus GUID, so processes on the same bus share one lock, and
 * it is kept in a runtime folder that only this user can write.
 */
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/credential_backend.hpp"
#include "platform/digest.hpp"

namespace norva::platform {
namespace {

// A folder of this user (followed through no link) that nobody else can write to.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // lstat does not follow a symbolic link, so a link to a directory is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The GUID of the session bus, which names the bus and so the Secret Service on it.
std::optional<std::string> session_bus_guid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (bus == nullptr) return std::nullopt;
  const gchar* guid = g_dbus_connection_get_guid(bus);
  // A bus that reports no GUID still yields a value, an empty string.
  std::optional<std::string> out = guid != nullptr ? std::optional<std::string>(guid) : std::string();
  g_object_unref(bus);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> per_user_runtime_folder() {
  // XDG_RUNTIME_DIR is used only when it is absolute and private; otherwise a folder named after
  // the effective uid under the temporary folder is used.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    const std::filesystem::path dir(runtime);
    if (dir.is_absolute() && private_folder(dir)) return dir;
  }
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const auto dir = temp / ("norva-" + std::to_string(::geteuid()));
  // An existing folder is accepted only if the privacy check below passes.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_folder(dir)) return std::nullopt;
  return dir;
}

StoreResult<files::ExclusiveFileLock> lock_secret_service_across_processes() {
  auto guid = session_bus_guid();
  // Without a session bus an empty lock is returned, and the caller goes on unlocked.
  if (!guid) return files::ExclusiveFileLock();
  auto folder = per_user_runtime_folder();
  if (!folder) return std::unexpected(StoreError::failure);
  // The first 32 hex characters of the SHA-256 of the GUID name the file.
  const auto name = "norva-credentials-" + digest::sha256_hex(*guid).substr(0, 32) + ".lock";
  auto lock = files::ExclusiveFileLock::acquire(*folder / name);
  if (!lock) return std::unexpected(StoreError::failure);
  return std::move(*lock);
}

}  // namespace norva::platform
