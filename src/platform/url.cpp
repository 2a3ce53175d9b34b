/*
 * Parses absolute URLs without a base, following the URL Standard for the special schemes http,
 * https, ws and wss. For other schemes only the lowercased scheme and href are set. For special
 * ones the authority is split into credentials, host and port; the host is percent-decoded, mapped
 * through IDNA and checked, and parsed as IPv4 when it ends in a number, or as IPv6 inside
 * brackets. The path has its dot segments resolved, each component is percent-encoded with its own
 * set, and href is rebuilt from the parsed parts.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/text.hpp"

namespace norva::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// Percent-encode sets of the Standard, as predicates over one byte.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  // Control bytes, DEL and all non-ASCII bytes are in every set. The sets nest: query lies within
  // special_query and path, and path lies within userinfo.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query: return in_set(b, EncodeSet::query) || b == '\'';
    case EncodeSet::path:
      return in_set(b, EncodeSet::query) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
      return in_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// Encoded bytes use upper-case hex: a space in a path becomes "%20".
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // A "%" that is not followed by two hex digits is copied as it is, so "%zz" stays "%zz".
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// --- IPv4 ----------------------------------------------------------------------------

// One part of an IPv4 host: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", is refused.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A prefix with nothing after it counts as zero: "0x" gives 0, while "010" is octal and gives 8.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Saturating keeps the uint64 from overflowing, and the value stays above every limit that
    // parse_ipv4 checks, so the part is still refused.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already too big
  }
  return value;
}

// At least one part is always returned: an empty input gives one empty part, and "a." gives "a"
// and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// One trailing dot is ignored. "host.123" and "a.0x1f" end in a number, "1.2.3.a" does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four parts are allowed, and every part but the last must fit one byte.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out.push_back('.');
  }
  return out;
}

// --- IPv6 ----------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading "::" sets piece and compress to 1, so pieces written later move to the end.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read per piece; a fifth leaves a character that no branch below
    // accepts, and the address is refused.
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read were the start of an embedded IPv4 address, so the parser goes back
    // over them; two pieces must still be free for it.
    if (at(p) == '.' && p < in.size()) {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p)) || p >= in.size()) return std::nullopt;
        while (p < in.size() && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Two IPv4 numbers fill one 16-bit piece.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && at(p) == ':') {
      ++p;
      // A colon at the end of the text is refused.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces after the compression point move to the end. For "1::2", address[0] is 1, the second
  // colon sets piece and compress to 2, and "2" lands in address[2]; one swap moves it to
  // address[7], giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The preceding piece already ends in ":", so one more colon makes "::"; at the start both
      // are written. 1:0:0:0:0:0:0:2 becomes "[1::2]", and trailing zeros give forms like "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Hosts ---------------------------------------------------------------------------

bool forbidden_domain_byte(unsigned char b) {
  // Applied to the ASCII form, so space, controls and these delimiters are refused even when they
  // reached the host through percent-encoding.
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode_label = false;
  for (auto label : split(domain, '.')) {
    // Any label starting with "xn--", in any case, is sent through IDNA so that it is checked.
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      punycode_label = true;
    }
  }
  std::string out;
  // Plain ASCII names are only lowercased and never go through IDNA.
  if (ascii && !punycode_label) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(lower(c));
  } else {
    // UTS 46 non-transitional mapping and validation; the A-label round trip
    // catches an invalid "xn--" label.
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || converted == nullptr) {
      if (converted != nullptr) idn2_free(converted);
      return std::nullopt;
    }
    out = converted;
    idn2_free(converted);
    for (auto& c : out) c = lower(c);
  }
  // An empty result is refused.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    // The text must end in "]"; a lone "[" is refused.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  // Bytes that percent-decoding leaves as invalid UTF-8 become U+FFFD before the IDNA step.
  std::string domain = text::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The percent form of a dot counts in either case, so ".%2E" is a double dot.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_special_scheme(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss"; }

}  // namespace

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // Invalid UTF-8 is replaced before any parsing, so every later step sees valid text.
  const std::string input = text::lossy_utf8(cleaned);
  std::string_view in = input;

  Url url;
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  // Text without a scheme followed by a colon, such as "example.com", is refused.
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(in[i]));
  in.remove_prefix(colon + 1);
  if (!is_special_scheme(url.scheme)) {
    // For a non-special scheme everything after the colon is kept in href unchanged, and the other
    // fields stay empty.
    url.href = url.scheme + ":" + std::string(in);
    return url;
  }
  url.special = true;
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);

  // Authority: up to the first slash, backslash, "?" or "#".
  std::size_t end = 0;
  while (end < in.size() && !is_slash(in[end]) && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = in.substr(0, end);
  in.remove_prefix(end);
  // The last "@" separates the credentials, so in "a@b@host" the username is "a%40b"; the first
  // ":" before it starts the password.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto sep = credentials.find(':');
    append_encoded(url.username, credentials.substr(0, sep), EncodeSet::userinfo);
    if (sep != std::string_view::npos) append_encoded(url.password, credentials.substr(sep + 1), EncodeSet::userinfo);
  }
  // Host and port: a colon inside brackets belongs to the host.
  std::size_t port_sep = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      port_sep = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_sep);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  if (port_sep != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_sep + 1);
    // An empty port after the colon is ignored; a non-digit or a value above 65535 is refused.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path: segments split on "/" and "\", dot segments resolved.
  std::size_t path_end = 0;
  while (path_end < in.size() && in[path_end] != '?' && in[path_end] != '#') ++path_end;
  std::string_view path_text = in.substr(0, path_end);
  in.remove_prefix(path_end);
  // One leading slash is removed, so "/a/b" gives the segments "a" and "b", and an empty path
  // gives one empty segment, "/".
  if (!path_text.empty() && is_slash(path_text.front())) path_text.remove_prefix(1);
  std::vector<std::string> segments;
  while (true) {
    std::size_t seg_end = 0;
    while (seg_end < path_text.size() && !is_slash(path_text[seg_end])) ++seg_end;
    std::string_view segment = path_text.substr(0, seg_end);
    const bool last = seg_end >= path_text.size();
    // ".." removes the last segment, and as the final segment it leaves an empty one so the path
    // ends in "/": "/a/b/.." gives "/a/".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path_text.remove_prefix(seg_end + 1);
  }
  for (const auto& s : segments) url.path += "/" + s;

  if (!in.empty() && in.front() == '?') {
    in.remove_prefix(1);
    auto hash = in.find('#');
    // A bare "?" still gives a query, an empty one, and href ends in "?".
    url.query.emplace();
    append_encoded(*url.query, in.substr(0, hash), EncodeSet::special_query);
    in.remove_prefix(hash == std::string_view::npos ? in.size() : hash);
  }
  if (!in.empty() && in.front() == '#') {
    in.remove_prefix(1);
    url.fragment.emplace();
    append_encoded(*url.fragment, in, EncodeSet::fragment);
  }

  url.href = url.scheme + "://";
  // The "@" is written only when there is a username or a password.
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += *url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

// inet_pton accepts only dotted-quad IPv4 and plain IPv6 text, so a bracketed host such as "[::1]"
// does not match.
bool is_ip_address_text(std::string_view host) {
  std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace norva::url
