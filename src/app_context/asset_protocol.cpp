/*
 * Answers web-view requests from the compiled-in asset table. normalised_path strips the query and
 * fragment, removes one trailing "/", percent-decodes, repairs UTF-8 and removes one leading "/".
 * key_of turns the result into a "/"-joined table key. serve tries a fixed chain of candidate keys
 * and answers with the first one that decodes. An HTML answer also has its nonce placeholders
 * replaced and gets a policy header built for it.
 */
#include "app_context/asset_protocol.hpp"

#include "app_context/content_security_policy.hpp"
#include "platform/text.hpp"

namespace norva::app_context {
namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, so callers test for >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; "%zz" and a "%4" at the end are copied
    // as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // High digit times 16 plus low digit, e.g. "%41" gives 4 * 16 + 1 = 65.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The request path after steps 1 to 3: no query or fragment, no trailing "/",
// decoded, and without its leading "/" ("index.html" when nothing is left).
std::string normalised_path(std::string_view request_path) {
  // With neither "?" nor "#", find_first_of gives npos and the whole path is kept: "/app/?x=1#y"
  // becomes "/app/".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // Only one "/" goes: "/app//" keeps "/app/", and key_of later drops the empty component.
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding can produce any byte value, so the result is made valid UTF-8 before it becomes a
  // key.
  std::string decoded = text::lossy_utf8(percent_decode(path));
  // "/" is emptied by the trailing-slash step and so maps to the page.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// Components separated by "/" or "\" behind a leading "/"; empty and "." components
// carry no name and are dropped.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The "<=" also visits the empty component after a trailing separator; start becomes size + 1
  // when end reaches the size. For example, "a//./b\c" gives "/a/b/c".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // A path made only of separators and "." components gives "/".
  return key.empty() ? "/" : key;
}

}  // namespace

std::string asset_key_for_request(std::string_view request_path) { return key_of(normalised_path(request_path)); }

std::string_view content_type_for(std::string_view key) {
  // The extension is whatever follows the last dot in the whole key, and the match is
  // case-sensitive. "/v1.2/readme" and "/INDEX.HTML" both get application/octet-stream.
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

Result<AssetResponse> AppAssetProtocol::serve(std::string_view request_path) const {
  std::string path = normalised_path(request_path);
  // The web UI is a single page: whatever names no file is answered with the page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string key = key_of(candidate);
    auto bytes = table_.get(key);
    if (!bytes) {
      if (debug_) debug_("asset " + key + " not found");
      continue;
    }
    AssetResponse response;
    response.key = key;
    response.content_type = std::string(content_type_for(key));
    // Only ".html" keys get a policy header; a ".htm" key is served as text/html with no policy.
    if (key.ends_with(".html")) {
      // The page is copied into a string because page_policy_header writes nonces into it in
      // place.
      std::string page(bytes->begin(), bytes->end());
      response.content_security_policy = page_policy_header(policy_, table_.policy_sources(key), page);
      response.body.assign(page.begin(), page.end());
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  // Reached only when all four candidates, "/index.html" among them, are missing or fail to
  // decode.
  return fail("asset_unavailable");
}

}  // namespace norva::app_context
