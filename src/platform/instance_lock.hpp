#pragma once
// The per-user single-instance lock: the lock file is opened (created when missing,
// never truncated) and locked exclusively without waiting. The descriptor is kept for
// the life of the process and never closed; the kernel drops the lock when the process
// ends, however it ends. O_CLOEXEC keeps child processes from holding it.
#include <filesystem>

namespace norva::platform {

// True when this process now holds the lock. False on any failure: the folder cannot
// be made, the file cannot be opened, another process holds the lock, or this process
// already stored a lock (the new descriptor is then closed).
bool acquire_instance_lock(const std::filesystem::path& lock_file);

}  // namespace norva::platform
