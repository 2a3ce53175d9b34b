#pragma once
// Absolute-URL parsing after the WHATWG URL Standard, for the URLs the program checks.
// The special schemes http, https, ws and wss get the Standard's full treatment:
// leading/trailing C0 controls and spaces trimmed, tabs and newlines dropped,
// backslashes as separators, percent-encode sets, dot segments, percent-decoded
// hosts, international host names through UTS 46 (non-transitional, libidn2), IPv4 in
// hex/octal/short forms, IPv6 compression and default ports dropped. Other schemes are
// recognised by their scheme only (`special` false): nothing in this program accepts them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::url {

struct Url {
  std::string scheme;                  // lower case, without ":"
  bool special = false;                // http, https, ws, wss: every field below is set
  std::string username;                // percent-encoded
  std::string password;                // percent-encoded
  std::optional<std::string> host;     // serialised: domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;   // none when absent or equal to the default
  std::string path;                    // serialised, starts with "/"
  std::optional<std::string> query;    // without "?"; "" when written empty
  std::optional<std::string> fragment; // without "#"; "" when written empty
  std::string href;                    // the whole serialisation
};

// None when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// The host text is a dotted-quad IPv4 address or a bare (unbracketed) IPv6 address;
// bracketed IPv6 text, as a parsed URL carries it, is not.
bool is_ip_address_text(std::string_view host);

}  // namespace norva::url
