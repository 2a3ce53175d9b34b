/*
 * Sends one HTTPS request on a new curl easy handle and collects the reply through two callbacks
 * that share an Exchange record. perform checks the headers, scheme and method, sets the options,
 * runs curl_easy_perform, then reads the Exchange to choose the result. on_header follows status
 * and Content-Length across interim heads and may stop the transfer at the end of the final head.
 * on_body keeps the running total within the bound. A callback that returns 0 aborts curl, so the
 * flags set before the abort, not curl's return code, tell those cases apart.
 */
#include "platform/http_client.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace norva::http {
namespace {

// The global set-up runs once per process, before the first easy handle, even when perform is
// called from several threads at once.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks learn and decide during one exchange.
struct Exchange {
  const Request* request = nullptr;
  long status = 0;
  bool head_complete = false;  // the final (non-1xx) head has been received
  bool skip_body = false;      // stopped on purpose after the head
  bool too_large = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
};

// Only the line's side is folded to lowercase, so the prefix must be given in lowercase:
// "Content-Length:" matches "content-length:".
bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The status is the three characters after the first space, so "HTTP/2 200" gives 200, while
// "HTTP/1.1 2x0" gives nullopt.
std::optional<long> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  if (!line.starts_with("HTTP/")) return std::nullopt;
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  long status = 0;
  auto digits = line.substr(space + 1, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return status;
}

// curl calls this once per header line, including the status line and the blank line that ends a
// head; returning anything other than n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->head_complete) return n;  // trailers
  std::string_view line(data, n);
  if (auto status = parse_status_line(line)) {
    ex->status = *status;
    // A status line starts a new head, so a length from an interim 1xx head never applies to the
    // final one.
    ex->content_length.reset();
    return n;
  }
  if (iequals_prefix(line, "content-length:")) {
    auto value = trim(line.substr(15));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      ex->content_length = length;
    } else if (ec == std::errc::result_out_of_range) {
      ex->content_length = UINT64_MAX;
    }
    return n;
  }
  if (trim(line).empty()) {
    if (ex->status >= 100 && ex->status <= 199) return n;  // an interim head; the final one follows
    ex->head_complete = true;
    if (!ex->request->read_body_for(ex->status)) {
      ex->skip_body = true;
      return 0;  // ends the exchange: the body is not read
    }
    // This is decided before any body byte arrives: a declared 5000 with max_body_bytes 4096 stops
    // here.
    if (ex->content_length && *ex->content_length > ex->request->max_body_bytes) {
      ex->too_large = true;
      return 0;
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The check runs before the append, so the body never passes the bound. With a bound of 10 and 8
  // bytes held, a chunk of 3 aborts, while a chunk of 2 is taken.
  if (ex->body.size() + n > ex->request->max_body_bytes) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// Adds the extra CA to the verification store of this handle only (CA caching is off).
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  // The PEM text may hold several certificates, and each is read in turn. The store keeps its own
  // reference, so every certificate is freed here. The handle fails unless at least one
  // certificate was added.
  const auto* pem = static_cast<const std::string*>(user);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                &BIO_free);
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

long timeout_millis(std::chrono::nanoseconds timeout) {
  // Rounded up so that a time-out is never shorter than asked; curl counts milliseconds.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  // A zero or negative time-out becomes 1 ms, because curl reads 0 as no time-out at all.
  if (ms < 1) ms = 1;
  return static_cast<long>(ms);
}

}  // namespace

// Bytes from 0x80 upward pass, so UTF-8 text is allowed; only C0 controls other than tab, and DEL,
// are refused.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::expected<Response, Failure> perform(const Request& request) {
  // A colon in a name would move the boundary between name and value. These checks happen before
  // any curl work.
  for (const auto& h : request.headers) {
    if (!is_valid_header_value(h.value) || !is_valid_header_value(h.name) || h.name.empty() ||
        h.name.find(':') != std::string::npos) {
      return std::unexpected(Failure::invalid_header);
    }
  }
  if (!request.url.starts_with("https://")) return std::unexpected(Failure::client_unavailable);
  if (request.method != "POST" && request.method != "GET") return std::unexpected(Failure::client_unavailable);

  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Failure::client_unavailable);
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // After the first call, curl_slist_append returns the same first node that the pointer already
  // owns. It is released first so that reset does not free the list it is handed back. On a null
  // result the existing list stays owned.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    // curl reads "Name:" followed only by blanks as "do not send this header"; "Name;" is
    // its form for an empty value, which is what a blank value means on the wire.
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    if (!append(blank ? h.name + ";" : h.name + ": " + h.value)) return std::unexpected(Failure::client_unavailable);
  }
  // No "Expect: 100-continue" round trip for large bodies.
  if (!append("Expect:")) return std::unexpected(Failure::client_unavailable);

  // The callbacks receive this stack address. This is valid because curl_easy_perform finishes
  // before perform returns.
  Exchange ex;
  ex.request = &request;
  const long timeout = timeout_millis(request.total_timeout);

  bool ok = true;
  // Every option is still set after a failure; the combined result is checked once, before the
  // transfer.
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  // An empty proxy string disables proxies, those named by environment variables too.
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, "norva-desktop"));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex));
  if (request.method == "POST") {
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()));
  } else {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  }
  if (!request.extra_ca_pem.empty()) {
    set(curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
    set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&request.extra_ca_pem)));
  }
  if (!ok) return std::unexpected(Failure::client_unavailable);

  const CURLcode rc = curl_easy_perform(c);
  // An abort from a callback makes curl report a write error, so the flags are checked before rc.
  // A skipped body is a success with body_read false. A transfer that ends without a final head
  // counts as a transport failure even when rc is CURLE_OK.
  if (ex.too_large) return std::unexpected(Failure::body_too_large);
  if (ex.skip_body) return Response{ex.status, false, {}};
  if (rc != CURLE_OK || !ex.head_complete) return std::unexpected(Failure::transport_failed);
  return Response{ex.status, true, std::move(ex.body)};
}

}  // namespace norva::http
