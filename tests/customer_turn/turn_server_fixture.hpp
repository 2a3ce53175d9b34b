/*
 * Fixture for customer-turn tests that talk to the loopback TLS server. SetUp stores kKey in the
 * in-memory credential backend, points the provider endpoint at the server's origin and CA, and
 * queues one 200 JSON reply. TearDown restores the endpoint and checks that both connector permits
 * are free again. responses_reply and ok_plan build the canned reply, which a test can replace
 * through server_->plan.
 */
#pragma once
// Customer-turn tests against the loopback HTTPS server: an in-memory credential store
// holding the provider key, a fresh local data folder for the journal, and the provider
// origin pointed at the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connectors/chat_completions.hpp"
#include "connectors/connector_permit.hpp"
#include "credentials/credential_store.hpp"
#include "customer_journal/turn_fixture.hpp"
#include "platform/credential_backend.hpp"
#include "platform/json.hpp"
#include "support/memory_credentials.hpp"
#include "support/test_support.hpp"
#include "support/tls_test_server.hpp"

namespace norva::customer::testing {

using json::Json;

inline constexpr const char* kKey = "sk-turn-key-0123456789 ";  // the trailing blank is part of the key

inline std::string responses_reply(const std::string& model = "gpt-5.6-sol-2026-01-15",
                                   const std::string& usage = R"({"input_tokens":321,"output_tokens":45})") {
  // The output text is itself JSON escaped inside a string, so the answer object only appears
  // after the outer body is decoded. The status is incomplete, not completed.
  return R"({"id":"resp_1","object":"response","status":"incomplete","model":")" + model +
         R"(","output":[{"type":"message","content":[{"type":"output_text","text":"{\"answer\":\"18%\"}"}]}],"usage":)" +
         usage + "}";
}

inline Json ok_plan(const std::string& body) {
  Json p = Json::object();
  p["status"] = 200;
  p["headers"] = Json::parse(R"([["Content-Type","application/json"]])");
  p["body"] = body;
  return p;
}

template <class T>
std::string code_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().str();
}

class TurnServerTest : public test::TlsServerSuite {
 public:
  void SetUp() override {
    test::TlsServerSuite::SetUp();
    // A failed base SetUp leaves server_ unset, which is why TearDown returns early when server_
    // is null.
    if (HasFatalFailure()) return;
    set_key(kKey);
    ASSERT_TRUE(connectors::set_provider_endpoint_for_testing(server_->origin(), server_->ca_pem()));
    // Clearing before planning means the requests a test inspects are only the ones it makes
    // itself.
    server_->clear_requests();
    server_->plan(ok_plan(responses_reply()));
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    connectors::reset_provider_endpoint_for_testing();
    EXPECT_EQ(connectors::connector_semaphore().available(), 2u) << "the permit is given back on every path";
  }

  void set_key(const std::string& key) {
    store->put_raw(credentials::kServiceName, credentials::kOpenaiKeyAccount, key, true);
  }
  void delete_key() { store->remove(credentials::kServiceName, credentials::kOpenaiKeyAccount); }

  test::TempDir dir;
  // Declared after dir, so dir already exists when its path is read, since members are built in
  // declaration order.
  test::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").string()};
  test::MemoryCredentials credentials_;
  std::shared_ptr<platform::MemoryCredentialBackend> store = credentials_.store();
};

}  // namespace norva::customer::testing
