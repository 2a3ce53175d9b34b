/*
 * Builds, parses and rewrites content security policies as lists of directives. parse_policy
 * splits the text on ";" and then on whitespace, and write_policy joins it back with "; " and
 * single spaces. page_policy_header parses the stored policy and replaces each nonce placeholder
 * in the page with a fresh random nonce. It then adds each nonce and each hash to script-src or
 * style-src and writes the result out.
 */
#include "app_context/content_security_policy.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace norva::app_context {
namespace {

// Splits only on space, tab, LF and CR, and runs of them collapse: " a\t b " gives "a" and "b".
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Eight bytes from OpenSSL's RAND_bytes, read as a host-order integer; the caller writes it in
// decimal, at most 20 digits.
std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  unsigned char bytes[sizeof value];
  // A page that asks for a nonce must not be served with a guessable one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for a policy nonce");
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Replaces each occurrence of `placeholder` by a fresh nonce and returns the sources.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  // The search resumes after the inserted nonce, so the nonce itself is never rescanned. Each
  // occurrence gets its own nonce, so two placeholders yield two sources.
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::string nonce = std::to_string(random_nonce());
    page.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

}  // namespace

std::string content_security_policy(std::string_view ipc_origin, std::string_view service_origin,
                                    std::string_view auth_origin) {
  // The directives are written in this order; the origins are added as given.
  std::vector<CspDirective> directives{
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", std::string(ipc_origin), std::string(service_origin), std::string(auth_origin)}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'"}},
      {"script-src", {"'self'"}},
  };
  return write_policy(directives);
}

std::vector<CspDirective> parse_policy(std::string_view policy) {
  std::vector<CspDirective> directives;
  std::size_t start = 0;
  // The "<=" also handles the last directive when no ";" ends the text. Empty segments are
  // skipped, so "a x;; b y" gives two directives, while a repeated name gives two entries.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      CspDirective d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

std::string write_policy(const std::vector<CspDirective>& directives) {
  std::string text;
  for (const auto& d : directives) {
    // "; " goes only between directives, and a directive with no sources is written as its name
    // alone.
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) {
      text += ' ';
      text += s;
    }
  }
  return text;
}

void add_policy_source(std::vector<CspDirective>& directives, std::string_view directive, std::string_view source) {
  // Finds the first directive with that exact, case-sensitive name.
  auto it =
      std::find_if(directives.begin(), directives.end(), [&](const CspDirective& d) { return d.name == directive; });
  if (it == directives.end()) {
    directives.push_back({std::string(directive), {}});
    it = directives.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    // A newly created directive therefore becomes "'self'" followed by the source.
    it->sources.insert(it->sources.begin(), "'self'");
  }
  // Sources are not checked for duplicates, so adding the same one twice writes it twice.
  it->sources.emplace_back(source);
}

// For example, "script-src 'self'" with one script placeholder and a hash H becomes "script-src
// 'self' 'nonce-N' H". The runtime_error from random_nonce passes out of this function to its
// caller.
std::string page_policy_header(std::string_view policy, const std::vector<CspHashSource>& hashes, std::string& page) {
  auto directives = parse_policy(policy);
  // Nonces go ahead of the hashes in their directive.
  for (const auto& nonce : replace_nonces(page, kScriptNoncePlaceholder))
    add_policy_source(directives, "script-src", nonce);
  for (const auto& nonce : replace_nonces(page, kStyleNoncePlaceholder))
    add_policy_source(directives, "style-src", nonce);
  for (const auto& h : hashes) {
    add_policy_source(directives, h.kind == CspSourceKind::script ? "script-src" : "style-src", h.source);
  }
  return write_policy(directives);
}

}  // namespace norva::app_context
