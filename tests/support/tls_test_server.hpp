#pragma once
// A loopback HTTPS server (tests/support/tls_test_server.py) with a CA made at start.
// Tests set the answer with `plan` before a request and read what arrived with
// `requests`. Needs python3 with the cryptography package.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/json.hpp"

namespace norva::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
};

class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_pem() const;
  std::filesystem::path ca_path() const { return folder_ / "ca.pem"; }

  // The answer to every following request (see the script for the members).
  void plan(const json::Json& plan) const;
  // Requests received so far, oldest first; clear_requests forgets them.
  std::vector<RecordedRequest> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace norva::test
