#pragma once
// The window's content security policy: the stored text of directives, and the
// header that an HTML page is served with (the stored policy plus the page's hashes
// and nonces).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/asset_table.hpp"

namespace norva::app_context {

// "default-src 'self'; connect-src 'self' <ipc> <service> <auth>; img-src 'self' data:;
// style-src 'self'; script-src 'self'". The origins are written as given.
std::string content_security_policy(std::string_view ipc_origin, std::string_view service_origin,
                                    std::string_view auth_origin);

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<CspDirective> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<CspDirective>& directives);

// Adds `source` to the directive, giving it "'self'" first when it has no "'self'"
// (and creating it at the end when it does not exist).
void add_policy_source(std::vector<CspDirective>& directives, std::string_view directive, std::string_view source);

// The script and style nonce placeholders a page may carry; each occurrence becomes a
// fresh nonce that the header then allows.
inline constexpr std::string_view kScriptNoncePlaceholder = "{{NORVA_SCRIPT_NONCE}}";
inline constexpr std::string_view kStyleNoncePlaceholder = "{{NORVA_STYLE_NONCE}}";

// The header value of an HTML page: `policy` with the page's hash sources merged in
// and its nonce placeholders (in `page`, replaced in place) turned into nonces.
std::string page_policy_header(std::string_view policy, const std::vector<CspHashSource>& hashes, std::string& page);

}  // namespace norva::app_context
