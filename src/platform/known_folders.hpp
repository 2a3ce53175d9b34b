#pragma once
// The per-user folders the program keeps its files in, as XDG defines them.
//   local application data   -> $XDG_DATA_HOME, else ~/.local/share
//   roaming application data -> $XDG_CONFIG_HOME, else ~/.config
//   cache                    -> $XDG_CACHE_HOME, else ~/.cache
//   Documents                -> XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
// Relative XDG values are ignored, as the XDG base directory rules require. The home
// folder is $HOME, else the user's passwd entry; a user with neither (as in some
// containers) has only the folders whose XDG variable is set, the others are none.
#include <filesystem>
#include <optional>

namespace norva::folders {

std::optional<std::filesystem::path> local_app_data();
std::optional<std::filesystem::path> roaming_app_data();
std::optional<std::filesystem::path> cache();
std::optional<std::filesystem::path> documents();
std::optional<std::filesystem::path> home();

}  // namespace norva::folders
