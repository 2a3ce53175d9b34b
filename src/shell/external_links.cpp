/*
 * Checks URLs before they reach the desktop's URL opener, and starts that opener.
 * check_external_url normalises a candidate through url::parse and returns its href.
 * check_login_authorization_url adds a fixed host, path and no-fragment rule on top of that.
 * open_external_https refuses in journey mode, checks the URL, then uses either a test opener
 * copied out under g_opener_mutex or the system opener program, spawned with the URL as its only
 * argument.
 */
#include "shell/external_links.hpp"

#include <mutex>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "shell/journey_argument.hpp"

namespace norva::shell {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;

// Unicode White_Space, as UTF-8 byte sequences.
bool contains_white_space(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  // Tab, line feed, vertical tab, form feed, carriage return and space are found byte by byte. The
  // multi-byte sequences are then searched for as substrings.
  for (char c : s) {
    if ((c >= '\t' && c <= '\r') || c == ' ') return true;
  }
  for (auto seq : kMultiByte) {
    if (s.find(seq) != std::string_view::npos) return true;
  }
  return false;
}

// Guards g_opener, because tests may replace it while other threads open links.
std::mutex g_opener_mutex;
UrlOpener g_opener;  // empty: the system opener

}  // namespace

Result<std::string> check_external_url(std::string_view text) {
  auto invalid = [] { return fail("external_url_invalid"); };
  // Length and white space are judged on the caller's raw text before parsing, so the 2,048-byte
  // bound applies to what was given rather than to the normalised form.
  if (text.empty() || text.size() > kMaxUrlBytes || contains_white_space(text)) return invalid();
  auto parsed = url::parse(text);
  if (!parsed || !parsed->special || !parsed->host) return invalid();
  if (parsed->scheme != "https") return invalid();
  if (!parsed->username.empty() || !parsed->password.empty()) return invalid();
  if (parsed->port) return invalid();
  if (url::is_ip_address_text(*parsed->host)) return invalid();
  // A host without a dot, such as "localhost", is rejected.
  if (parsed->host->find('.') == std::string::npos) return invalid();
  // The parser's href is returned instead of the input, so the opener receives the normalised
  // text.
  return parsed->href;
}

Result<std::string> check_login_authorization_url(std::string_view text) {
  auto normalised = check_external_url(text);
  if (!normalised) return normalised;
  // Reparses the normalised href so the host and path tests run on exactly the text that is
  // returned.
  auto parsed = url::parse(*normalised);
  if (!parsed || parsed->host != kLoginAuthorizationHost || parsed->path != "/oauth/authorize" || parsed->fragment) {
    return fail("external_url_invalid");
  }
  return normalised;
}

Status open_with_system_opener(std::string_view normalised_url, const std::filesystem::path& program) {
  // The opener must be an ordinary file, judged without following links.
  auto fd = files::open_regular_nofollow(program);
  if (!fd) return fail("external_open_unavailable");
  process::SpawnOptions options;
  options.program = program;
  options.args = {std::string(normalised_url)};
  auto child = process::spawn(options);
  if (!child) return fail("external_open_failed");
  // Whether a browser opens is not observed; the child is only reaped.
  child->release_to_reaper();
  return {};
}

Status open_external_https(std::string_view url) {
  if (journey_mode()) return fail("external_open_forbidden_in_journey");
  auto normalised = check_external_url(url);
  // Carries the same error code over from the Result to a Status.
  if (!normalised) return fail(normalised.error());
  UrlOpener opener;
  {
    std::lock_guard lock(g_opener_mutex);
    // The opener is copied under the lock and called after the lock is released, so a slow opener
    // does not hold the mutex while it runs.
    opener = g_opener;
  }
  if (opener) return opener(*normalised);
  return open_with_system_opener(*normalised, std::filesystem::path(kUrlOpenerProgram));
}

void set_url_opener_for_testing(UrlOpener opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener = std::move(opener);
}

}  // namespace norva::shell
