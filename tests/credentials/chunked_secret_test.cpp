/*
 * Stores a secret too long for one keyring entry by cutting it into chunks of at most 2048 bytes.
 * The chunks go under accounts "name:slot-X:NN" in slot "a" or "b", and a JSON manifest under the
 * name itself records slot, chunk count, byte length and SHA-256 hex. Writes alternate slots and
 * empty the earlier slot only after the new manifest is in place, so a failed write usually leaves
 * the previous value readable. Reads parse the manifest strictly and check each chunk's length and
 * the whole value's digest. A missing chunk is damage, but a chunk the store cannot answer for is
 * reported as unavailable.
 */
#include "credentials/chunked_secret.hpp"

#include "credentials/credential_fixture.hpp"
#include "platform/digest.hpp"

namespace norva::credentials::testing {
namespace {

// The chunk accounts all start with this name followed by ":slot-".
const std::string kName = "supabase-auth:chunks";

// ASCII text, so that it reads back through credential_get; `seed` tells values apart.
std::string value_of(std::size_t size, char seed = 'a') {
  std::string out(size, '\0');
  // Cycles through lowercase letters. The seed shifts the starting letter, so two values of the
  // same size differ.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (seed + i) % 26);
  return out;
}

// Compares long values without printing them whole.
::testing::AssertionResult reads_as(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  // Shows at most the first 64 bytes of a mismatch.
  return ::testing::AssertionFailure() << "read " << (got.size() > 64 ? got.substr(0, 64) + "..." : got) << " ("
                                       << got.size() << " bytes), expected " << expected.size() << " bytes";
}

// Builds the compact manifest text with keys in the writer's order. SizesAndChunkLayout compares
// it byte for byte, so spacing and order matter there.
std::string manifest_json(std::string_view slot, std::uint64_t count, std::uint64_t length, std::string_view sha) {
  return std::string(R"({"schema_version":"norva-keyring-auth-v1","slot":")") + std::string(slot) +
         R"(","chunk_count":)" + std::to_string(count) + R"(,"byte_length":)" + std::to_string(length) +
         R"(,"sha256":")" + std::string(sha) + R"("})";
}

class ChunkedSecret : public CredentialTest {
 protected:
  // Folds the value, an error code or an absent value ("null") into one string, so cases compare
  // directly.
  std::string get() {
    auto got = credential_get(kName);
    if (!got) return got.error().str();
    return *got ? **got : "null";
  }
  // Lists store accounts whose names begin with the prefix of the given slot.
  std::vector<std::string> chunk_accounts(std::string_view slot) const {
    std::vector<std::string> out;
    for (const auto& account : store->accounts(kServiceName)) {
      if (account.starts_with(kName + ":slot-" + std::string(slot) + ":")) out.push_back(account);
    }
    return out;
  }
  // Returns a default manifest on a parse failure, so the caller's comparison fails instead of
  // stopping the test.
  KeyringAuthManifest manifest() const {
    auto m = parse_chunk_manifest(*raw(kName));
    EXPECT_TRUE(m);
    return m.value_or(KeyringAuthManifest{});
  }
};

// A value of 2048 bytes fills one chunk, and 2049 bytes spill one byte into a second. 65536 bytes
// make 32 full chunks, the largest allowed. 65537 bytes are refused, leaving the store empty.
TEST_F(ChunkedSecret, SizesAndChunkLayout) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
    std::size_t last_chunk;
    std::string code;
  };
  const Case cases[] = {
      {1, 1, 1, "ok"},
      {2048, 1, 2048, "ok"},
      {2049, 2, 1, "ok"},
      {65536, 32, 2048, "ok"},
      {65537, 0, 0, "credential_value_invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(credential_delete(kName));
    const std::string value = value_of(c.size);
    EXPECT_EQ(code_of(credential_set(kName, value)), c.code) << c.size;
    if (c.code != "ok") {
      EXPECT_EQ(store->size(), 0u);
      continue;
    }
    const auto chunks = chunk_accounts("a");
    ASSERT_EQ(chunks.size(), c.chunks) << c.size;
    // Chunk indices are two digits with a leading zero.
    EXPECT_EQ(chunks.front(), kName + ":slot-a:00");
    EXPECT_EQ(chunks.back(), chunk_account(kName, "a", c.chunks - 1));
    // Every chunk but the last holds exactly 2048 bytes.
    for (std::size_t i = 0; i + 1 < c.chunks; ++i) EXPECT_EQ(raw(chunk_account(kName, "a", i))->size(), 2048u);
    EXPECT_EQ(raw(chunk_account(kName, "a", c.chunks - 1))->size(), c.last_chunk);
    EXPECT_EQ(*raw(kName), manifest_json("a", c.chunks, c.size, digest::sha256_hex(value)));
    EXPECT_TRUE(reads_as(get(), value));
  }
  EXPECT_EQ(chunk_account(kName, "b", 31), kName + ":slot-b:31");
  // An empty value is refused by the chunk writer itself.
  EXPECT_EQ(code_of(write_chunked_secret(kName, {})), "credential_value_invalid");
}

// The first write into an empty name uses slot "a", and each later write uses the other slot,
// whatever the value's size.
TEST_F(ChunkedSecret, SlotsAlternate) {
  const std::string values[] = {value_of(3000, 'a'), value_of(5000, 'b'), value_of(100, 'c'), value_of(2048, 'd')};
  const std::string slots[] = {"a", "b", "a", "b"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(credential_set(kName, values[i]));
    EXPECT_EQ(manifest().slot, slots[i]);
    EXPECT_TRUE(reads_as(get(), values[i]));
    // The earlier slot is emptied once the new value is in place.
    EXPECT_TRUE(chunk_accounts(slots[i] == "a" ? "b" : "a").empty()) << i;
  }
}

TEST_F(ChunkedSecret, ManifestDefectsRefusedOnReadAndWrite) {
  const std::string value = value_of(2048);
  const std::string sha = digest::sha256_hex(value);
  std::string upper = sha;
  // Upper-case copy of the digest, for the row showing only lower-case hex is accepted.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string manifest;
    std::string expected;  // credential_get's outcome
  };
  // The first three rows show leading and trailing whitespace and any key order are accepted.
  // Rejected are a count that disagrees with the stored chunks, a slot other than "a" or "b", a
  // short digest, zero or oversized counts, and extra, duplicate or missing keys. Also rejected
  // are another schema version, a count given as a string, as 1.0 or negative, an array wrapper,
  // trailing bytes, a byte-order mark and empty text.
  const Case cases[] = {
      {manifest_json("a", 1, 2048, sha), value},
      {"  \n" + manifest_json("a", 1, 2048, sha) + " \t", value},
      {R"({"sha256":")" + sha +
           R"(","byte_length":2048,"chunk_count":1,"slot":"a","schema_version":"norva-keyring-auth-v1"})",
       value},
      {manifest_json("a", 2, 2048, sha), "credential_store_invalid"},
      {manifest_json("c", 1, 2048, sha), "credential_store_invalid"},
      {manifest_json("ab", 1, 2048, sha), "credential_store_invalid"},
      {manifest_json("A", 1, 2048, sha), "credential_store_invalid"},
      {manifest_json("a", 1, 2048, upper), "credential_store_invalid"},
      {manifest_json("a", 1, 2048, sha.substr(1)), "credential_store_invalid"},
      {manifest_json("a", 0, 0, sha), "credential_store_invalid"},
      {manifest_json("a", 33, 65537, sha), "credential_store_invalid"},
      {manifest_json("a", 1, 2048, sha).insert(1, R"("extra":1,)"), "credential_store_invalid"},
      {R"({"schema_version":"norva-keyring-auth-v1","slot":"a","chunk_count":1,"byte_length":2048})",
       "credential_store_invalid"},
      {manifest_json("a", 1, 2048, sha).insert(1, R"("slot":"a",)"), "credential_store_invalid"},
      {R"({"schema_version":"norva-keyring-auth-v2","slot":"a","chunk_count":1,"byte_length":2048,"sha256":")" + sha +
           "\"}",
       "credential_store_invalid"},
      {R"({"schema_version":"norva-keyring-auth-v1","slot":"a","chunk_count":"1","byte_length":2048,"sha256":")" + sha +
           "\"}",
       "credential_store_invalid"},
      {R"({"schema_version":"norva-keyring-auth-v1","slot":"a","chunk_count":1.0,"byte_length":2048,"sha256":")" + sha +
           "\"}",
       "credential_store_invalid"},
      {R"({"schema_version":"norva-keyring-auth-v1","slot":"a","chunk_count":-1,"byte_length":2048,"sha256":")" + sha +
           "\"}",
       "credential_store_invalid"},
      // Not "[" + ...: g++ 12 at -O3 warns (-Wrestrict) about a one-character literal
      // put in front of a string.
      {std::string(1, '[') + manifest_json("a", 1, 2048, sha) + "]", "credential_store_invalid"},
      {manifest_json("a", 1, 2048, sha) + "x", "credential_store_invalid"},
      {"\xef\xbb\xbf" + manifest_json("a", 1, 2048, sha), "credential_store_invalid"},
      {"", "credential_store_invalid"},
  };
  // Writes one chunk and the hand-made manifest straight into the store, bypassing the writer.
  for (const auto& c : cases) {
    ASSERT_TRUE(credential_delete(kName));
    put_bytes(chunk_account(kName, "a", 0), value);
    put_bytes(kName, c.manifest);
    EXPECT_TRUE(reads_as(get(), c.expected)) << c.manifest;
    if (c.expected == "credential_store_invalid") {
      // A damaged manifest blocks every write until the name is deleted.
      EXPECT_EQ(code_of(credential_set(kName, "new")), "credential_store_invalid") << c.manifest;
      // The refused write leaves the damaged manifest exactly as it was.
      EXPECT_EQ(*raw(kName), c.manifest);
      ASSERT_TRUE(credential_delete(kName));
      EXPECT_TRUE(credential_set(kName, "new"));
    }
  }
}

// A 5000-byte value splits into chunks of 2048, 2048 and 904 bytes. Any change in a chunk's
// length, a missing chunk, or one changed bit reads as credential_store_invalid.
TEST_F(ChunkedSecret, DamagedChunksRefused) {
  const std::string value = value_of(5000);
  struct Case {
    std::string label;
    std::size_t chunk;
    std::optional<std::string> content;  // none: chunk removed
  };
  const Case cases[] = {
      {"first chunk one byte short", 0, value.substr(0, 2047)},
      {"first chunk one byte long", 0, value.substr(0, 2048) + "x"},
      {"last chunk one byte short", 2, value.substr(4096, 903)},
      {"last chunk one byte long", 2, value.substr(4096) + "x"},
      {"middle chunk missing", 1, std::nullopt},
      {"one flipped byte", 1,
       [&] {
         std::string c = value.substr(2048, 2048);
         // Keeps the length and flips one bit, so only the digest check can catch it.
         c[700] ^= 0x01;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(credential_delete(kName));
    ASSERT_TRUE(credential_set(kName, value));
    const std::string account = chunk_account(kName, "a", c.chunk);
    if (c.content) {
      put_bytes(account, *c.content);
    } else {
      ASSERT_TRUE(store->remove(kServiceName, account));
    }
    EXPECT_TRUE(reads_as(get(), "credential_store_invalid")) << c.label;
  }
}

// Only a chunk that the store says is not there is damage. One it cannot answer for (a
// locked keyring, a daemon that ended after the manifest was read) says the store is
// unavailable, and the value reads whole once the store answers again.
TEST_F(ChunkedSecret, AChunkTheStoreCannotReadIsNoDamage) {
  const std::string value = value_of(5000);
  ASSERT_TRUE(credential_set(kName, value));
  // Both store error kinds are treated alike.
  for (const auto as : {platform::StoreError::unknown, platform::StoreError::failure}) {
    // One failure, with no successful calls skipped first, so only the first read of chunk 1 fails
    // and the second get reads it.
    store->fail(Op::read_bytes, chunk_account(kName, "a", 1), 1, 0, as);
    EXPECT_TRUE(reads_as(get(), "credential_store_unavailable")) << static_cast<int>(as);
    EXPECT_TRUE(reads_as(get(), value)) << static_cast<int>(as);
  }
}

// Removing a slot holding only chunk 3 succeeds, and removing an already empty slot succeeds too:
// absent chunks are not errors.
TEST_F(ChunkedSecret, DeletingAPartlyEmptySlotSucceeds) {
  put_bytes(chunk_account(kName, "b", 3), "x");
  EXPECT_TRUE(delete_chunk_slot(kName, "b"));
  EXPECT_TRUE(delete_chunk_slot(kName, "b"));
  EXPECT_EQ(store->size(), 0u);
}

// A write that fails at any step: its code, what is left behind, and whether the
// previous value (slot "a") or the new one (slot "b") is the one that reads back.
TEST_F(ChunkedSecret, InjectedFailuresDuringAWrite) {
  const std::string old_value = value_of(3000, 'o');  // two chunks in slot a
  const std::string new_value = value_of(5000, 'n');  // three chunks in slot b
  struct Case {
    std::string label;
    Op op;
    std::string account;
    int skip;  // calls that still succeed before the fault
    std::string code;
    std::vector<std::string> slot_b_left;
    std::size_t slot_a_left;
    bool new_value_readable;
  };
  // Write failures before the manifest is written leave slot "b" empty and the old value readable.
  // A failed read-back reports credential_store_invalid rather than unavailable. Once the manifest
  // is written, a failure while emptying slot "a" still returns an error, yet the new value reads
  // back and chunk 0 of slot "a" is already gone.
  const Case cases[] = {
      {"current manifest unreadable", Op::read_bytes, kName, 0, "credential_store_unavailable", {}, 2, false},
      {"new slot cannot be emptied",
       Op::remove,
       chunk_account(kName, "b", 7),
       0,
       "credential_store_unavailable",
       {},
       2,
       false},
      // Its first forming is the emptying of the slot.
      {"chunk 1 cannot be formed",
       Op::form,
       chunk_account(kName, "b", 1),
       1,
       "credential_store_unavailable",
       {chunk_account(kName, "b", 0)},
       2,
       false},
      {"chunk 0 write fails",
       Op::write_bytes,
       chunk_account(kName, "b", 0),
       0,
       "credential_store_unavailable",
       {},
       2,
       false},
      {"chunk 2 write fails",
       Op::write_bytes,
       chunk_account(kName, "b", 2),
       0,
       "credential_store_unavailable",
       {},
       2,
       false},
      {"read-back fails", Op::read_bytes, chunk_account(kName, "b", 1), 0, "credential_store_invalid", {}, 2, false},
      {"manifest write fails", Op::write_bytes, kName, 0, "credential_store_unavailable", {}, 2, false},
      {"old slot cannot be emptied",
       Op::remove,
       chunk_account(kName, "a", 1),
       0,
       "credential_store_unavailable",
       {chunk_account(kName, "b", 0), chunk_account(kName, "b", 1), chunk_account(kName, "b", 2)},
       1,
       true},
  };
  // Each case starts from the old value committed in slot "a", then injects a single fault and
  // attempts the new write.
  for (const auto& c : cases) {
    store->clear_faults();
    ASSERT_TRUE(credential_delete(kName));
    ASSERT_TRUE(credential_set(kName, old_value));
    ASSERT_EQ(manifest().slot, "a");
    store->fail(c.op, c.account, 1, c.skip);
    EXPECT_EQ(code_of(credential_set(kName, new_value)), c.code) << c.label;
    store->clear_faults();
    EXPECT_EQ(chunk_accounts("b"), c.slot_b_left) << c.label;
    EXPECT_EQ(chunk_accounts("a").size(), c.slot_a_left) << c.label;
    EXPECT_TRUE(reads_as(get(), c.new_value_readable ? new_value : old_value)) << c.label;
    // The next write recovers whatever the failure left behind.
    ASSERT_TRUE(credential_set(kName, new_value)) << c.label;
    EXPECT_TRUE(reads_as(get(), new_value)) << c.label;
  }
}

}  // namespace
}  // namespace norva::credentials::testing
