#pragma once
// Exports into the folder "NORVA" of the user's Documents folder. The web UI hands
// over the finished text; it is written byte for byte under a name made of the case
// identifier and the current millisecond.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace norva::shell {

// "NORVA-<case>-<ms>.json". Errors: "export_invalid", "export_path_unavailable", "export_failed".
Result<std::string> export_memorandum(std::string_view case_id, std::string_view content);
// "NORVA-memo-<case>-r<revision>-<ms>.<format>", format "json" or "html".
Result<std::string> export_professional_memo(std::string_view case_id, std::uint32_t revision,
                                             std::string_view format, std::string_view content);

}  // namespace norva::shell
