#pragma once
// Text helpers: UTF-8 checks and the lossy conversion used for paths shown to the web UI.
#include <filesystem>
#include <string>
#include <string_view>

namespace norva::text {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart (as the WHATWG
// decoder does).
std::string lossy_utf8(std::string_view bytes);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace norva::text
