#pragma once
// A small HTTPS client on libcurl (OpenSSL): one request per call on a fresh handle,
// so no connection outlives its request. Certificate and host-name verification are
// always on and cannot be switched off; redirects are never followed (a 3xx comes back
// as it is); proxies from the environment are ignored; the whole exchange, from
// connecting to the last body byte, runs under one time-out; the response body is
// bounded while it is read, whatever Content-Length says.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norva::http {

// A header value that curl may send as it is: no control character other than
// horizontal tab, and no DEL. (curl would pass CR/LF through unchanged, which splits
// the header.)
bool is_valid_header_value(std::string_view value);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "POST";  // "POST" (with body) or "GET"
  std::string url;              // https only
  std::vector<Header> headers;  // sent in this order, after the request line
  std::string body;
  std::chrono::nanoseconds total_timeout{0};
  std::size_t max_body_bytes = 0;
  // Whether to read the body of a final response with this status; when false the
  // exchange ends after the head and the body is never read.
  std::function<bool(long status)> read_body_for = [](long status) { return status >= 200 && status <= 299; };
  // Tests only: one more trusted CA (PEM) beside the system's bundle. Verification
  // itself stays on.
  std::string extra_ca_pem;
};

struct Response {
  long status = 0;
  bool body_read = false;
  std::string body;
};

enum class Failure {
  client_unavailable,  // the client could not be set up (bad URL scheme, curl refused an option)
  invalid_header,      // a header value failed is_valid_header_value
  transport_failed,    // connection, TLS, time-out, or a failed body read
  body_too_large,      // declared Content-Length or the running total exceeded the bound
};

std::expected<Response, Failure> perform(const Request& request);

}  // namespace norva::http
