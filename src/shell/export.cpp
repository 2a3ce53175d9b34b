/*
 * Writes text handed over by the caller into a NORVA folder under the user's Documents folder and
 * returns the written path as UTF-8. Each public export first checks its inputs and fails with
 * "export_invalid" before touching the file system. write_export then resolves the folder, creates
 * it if needed and takes the current Unix millisecond count. The caller's lambda builds the file
 * name from that count, and the content is written atomically.
 */
#include "shell/export.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"

namespace norva::shell {
namespace {

// Content must be between 1 and 4 × 1024 × 1024 bytes; empty text is rejected.
constexpr std::size_t kMaxContentBytes = 4'194'304;
constexpr std::size_t kMaxCaseIdBytes = 64;
constexpr std::uint32_t kMaxRevision = 1'000'000;

bool content_ok(std::string_view content) { return !content.empty() && content.size() <= kMaxContentBytes; }
bool case_id_length_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxCaseIdBytes; }
// Only ASCII letters, digits and '-' pass, so a case identifier cannot put a path separator or a
// dot into the file name.
bool case_id_chars_ok(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Steps 2-7 of both exports; `name_for` builds the final name from the millisecond count.
template <class NameFor>
Result<std::string> write_export(std::string_view content, NameFor name_for) {
  auto documents = folders::documents();
  if (!documents) return fail("export_path_unavailable");
  const auto dir = *documents / "NORVA";
  if (!files::create_directories(dir)) return fail("export_failed");
  auto millis = clock::unix_millis_now();
  if (!millis) return fail("export_failed");
  // Example: case "abc-1" at millisecond count 1234 gives NORVA-abc-1-1234.json inside the NORVA
  // folder.
  const auto path = dir / name_for(*millis);
  if (!files::write_atomic(path, content)) return fail("export_failed");
  return text::path_to_utf8(path);
}

}  // namespace

Result<std::string> export_memorandum(std::string_view case_id, std::string_view content) {
  if (!content_ok(content) || !case_id_length_ok(case_id) || !case_id_chars_ok(case_id)) return fail("export_invalid");
  // The lambda captures case_id by reference, which holds because write_export calls it before
  // this function returns.
  return write_export(content, [&](std::uint64_t ms) {
    return "NORVA-" + std::string(case_id) + "-" + std::to_string(ms) + ".json";
  });
}

Result<std::string> export_professional_memo(std::string_view case_id, std::uint32_t revision,
                                             std::string_view format, std::string_view content) {
  if (format != "json" && format != "html") return fail("export_invalid");
  if (!content_ok(content) || !case_id_length_ok(case_id)) return fail("export_invalid");
  // Revision 0 or anything above 1,000,000 fails. With case "c1", revision 3, format "html" and
  // count 1234, the name is NORVA-memo-c1-r3-1234.html.
  if (revision < 1 || revision > kMaxRevision) return fail("export_invalid");
  if (!case_id_chars_ok(case_id)) return fail("export_invalid");
  return write_export(content, [&](std::uint64_t ms) {
    return "NORVA-memo-" + std::string(case_id) + "-r" + std::to_string(revision) + "-" + std::to_string(ms) + "." +
           std::string(format);
  });
}

}  // namespace norva::shell
