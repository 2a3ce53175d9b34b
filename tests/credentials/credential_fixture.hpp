#pragma once
// Fixture of the credential tests: a fresh in-memory store installed as the process-wide
// one and an unpoisoned credential lock for every test.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "credentials/credential_store.hpp"
#include "platform/credential_backend.hpp"
#include "platform/error.hpp"
#include "support/memory_credentials.hpp"

namespace norva::credentials::testing {

using platform::MemoryCredentialBackend;
using Op = MemoryCredentialBackend::Op;

class CredentialTest : public ::testing::Test {
 protected:

  // A holder of the lock that ends by unwinding, as a failing operation would.
  static void poison_lock() {
    try {
      auto guard = lock_credential_store();
      ASSERT_TRUE(guard);
      throw std::runtime_error("holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(credential_lock_poisoned());
  }

  std::optional<std::string> raw(std::string_view account) const { return store->raw(kServiceName, account); }
  void put_text(std::string_view account, std::string_view value) {
    store->put_raw(kServiceName, account, value, true);
  }
  void put_bytes(std::string_view account, std::string_view value) {
    store->put_raw(kServiceName, account, value, false);
  }

  test::MemoryCredentials credentials_;
  std::shared_ptr<MemoryCredentialBackend> store = credentials_.store();
};

// The code of a failed result, or "ok".
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().str();
}

}  // namespace norva::credentials::testing
