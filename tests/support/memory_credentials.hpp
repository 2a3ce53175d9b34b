#pragma once
// A fresh in-memory credential store installed as the process-wide one, with an unpoisoned
// credential lock, for as long as the object lives; another empty one takes its place when
// it ends, so that no test sees what an earlier one stored. Callers link the credentials
// library, which owns the lock.
#include <memory>

#include "credentials/credential_store.hpp"
#include "platform/credential_backend.hpp"

namespace norva::test {

class MemoryCredentials {
 public:
  MemoryCredentials() { renew(); }
  ~MemoryCredentials() {
    credentials::reset_credential_lock_for_testing();
    platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
  }
  MemoryCredentials(const MemoryCredentials&) = delete;
  MemoryCredentials& operator=(const MemoryCredentials&) = delete;

  const std::shared_ptr<platform::MemoryCredentialBackend>& store() const { return store_; }

  // An empty store in place of the current one, for a table whose rows each start afresh.
  const std::shared_ptr<platform::MemoryCredentialBackend>& renew() {
    store_ = std::make_shared<platform::MemoryCredentialBackend>();
    platform::set_credential_backend_for_testing(store_);
    credentials::reset_credential_lock_for_testing();
    return store_;
  }

 private:
  std::shared_ptr<platform::MemoryCredentialBackend> store_;
};

}  // namespace norva::test
