#pragma once
// Opening external pages in the user's browser, and the URL rules that guard it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace norva::shell {

// The provider's OAuth authorisation host that a Codex sign-in URL must name.
inline constexpr std::string_view kLoginAuthorizationHost = "auth.openai.com";
// The desktop's URL opener: started without a shell, the URL as its one argument.
inline constexpr std::string_view kUrlOpenerProgram = "/usr/bin/xdg-open";

// The normalised URL, or "external_url_invalid": 1..2,048 bytes, no Unicode white
// space, https, a named host with a dot, no credentials, no port but 443.
Result<std::string> check_external_url(std::string_view url);
// check_external_url, then host auth.openai.com, path "/oauth/authorize", no fragment.
Result<std::string> check_login_authorization_url(std::string_view url);

// Starts the opener with the URL. Errors "external_open_unavailable" (no opener, or not
// an ordinary file) and "external_open_failed" (the process could not be created).
using UrlOpener = std::function<Status(std::string_view normalised_url)>;

// Journey mode check, URL rule, then the opener.
// Errors in order: "external_open_forbidden_in_journey", "external_url_invalid", then the opener's.
Status open_external_https(std::string_view url);

// The real opener: kUrlOpenerProgram through the process layer, streams on /dev/null,
// reaped in the background.
Status open_with_system_opener(std::string_view normalised_url, const std::filesystem::path& program);

// Tests only: replace the opener (an empty function restores the real one).
void set_url_opener_for_testing(UrlOpener opener);

}  // namespace norva::shell
