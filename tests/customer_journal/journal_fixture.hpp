/*
 * Gives journal tests a fixture that points XDG_DATA_HOME at a temporary folder and holds an
 * in-memory credential backend. Its helpers compute the scope folder and key account that the
 * journal derives from a kind and a turn. open() opens an entry and records a test failure on
 * error. forge() builds a phase file byte by byte: the "CJ1" prefix, a random 12-byte nonce, then
 * the AES-256-GCM seal of the plaintext under the entry key. Tests use forged files to write
 * records that pass authentication yet break the record rules.
 */
#pragma once
// Journal tests: an in-memory credential store, a fresh local data folder, and helpers
// that open entries and forge phase files under an entry's own key.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "credentials/credential_store.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/turn_fixture.hpp"
#include "platform/credential_backend.hpp"
#include "platform/crypto.hpp"
#include "support/memory_credentials.hpp"
#include "support/test_support.hpp"

namespace norva::customer::testing {

// Turns a result into "ok" or its error code string, so a single EXPECT_EQ can compare success and
// each kind of refusal.
template <class T>
std::string code_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().str();
}

class JournalTest : public ::testing::Test {
 public:

  std::filesystem::path root() const { return *journal_root(); }
  // Both helpers use the same scope digest of kind and turn that the journal uses, so a test can
  // reach an entry's folder, or its key in the credential store, without opening the entry.
  std::filesystem::path scope_folder(const Json& turn, const std::string& kind = "openai_api") const {
    return root() / *journal_scope_digest(kind, turn);
  }
  std::string key_account(const Json& turn, const std::string& kind = "openai_api") const {
    return std::string(kJournalKeyAccountPrefix) + *journal_scope_digest(kind, turn);
  }
  CustomerJournalEntry open(const Json& turn, const std::string& kind = "openai_api") {
    auto entry = open_customer_journal(kind, turn);
    EXPECT_TRUE(entry) << entry.error().str();
    return *entry;
  }

  // A phase file holding `plaintext`, sealed as the journal would seal it.
  static std::string forge(const CustomerJournalEntry& entry, const std::string& phase, const std::string& plaintext) {
    std::array<std::uint8_t, 12> nonce{};
    crypto::random_bytes(nonce);
    // The associated data names the entry id and the phase, so a sealed file authenticates only
    // for the entry and phase it was forged for.
    const std::string aad = "norva-customer-journal-v1/" + entry.entry_id + "/" + phase;
    auto sealed = crypto::aes256_gcm_seal(entry.key.span(), nonce,
                                          {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()},
                                          {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()});
    std::string file = "CJ1";
    file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    return file;
  }

  // Members are initialised in declaration order. dir comes before data_home because data_home
  // needs dir.path(), and credentials_ comes before store because store is taken from it.
  test::TempDir dir;
  test::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "data").string()};
  test::MemoryCredentials credentials_;
  std::shared_ptr<platform::MemoryCredentialBackend> store = credentials_.store();
};

}  // namespace norva::customer::testing
