#pragma once
// A loopback HTTPS server (tests/support/tls_test_server.py) with a CA made at start.
// Tests set the answer with `plan` before a request and read what arrived with
// `requests`. Needs python3 with the cryptography package.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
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
  // Whether `count` requests have arrived within `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Lets the answers held by a plan's "hold": `name` go.
  void release(const std::string& name) const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Fixture base whose test suite shares one server. A server that cannot start fails
// every test of the suite in SetUp (an exception in SetUpTestSuite would only skip them).
class TlsServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      server_ = new TlsTestServer();
    } catch (const std::exception&) {
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the TLS test server did not start"; }

  static inline TlsTestServer* server_ = nullptr;
};

}  // namespace norva::test
