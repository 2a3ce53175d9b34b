// Private keys must not outlive their use in freed heap memory: every buffer that held
// a key is wiped before it is given back. This program's global operator new/delete
// lets a test look into each block the current thread frees while a watch is armed.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "credentials/device_credentials.hpp"
#include "platform/base64.hpp"

namespace {

struct FreedBlockWatch {
  bool armed = false;
  const std::vector<std::string>* needles = nullptr;
  int hits = 0;
};

thread_local FreedBlockWatch t_watch;

void inspect_freed(void* block) noexcept {
  if (!t_watch.armed || block == nullptr) return;
  // Disarmed while scanning, so nothing below can recurse into here.
  t_watch.armed = false;
  const std::size_t size = malloc_usable_size(block);
  for (const auto& needle : *t_watch.needles) {
    if (memmem(block, size, needle.data(), needle.size()) != nullptr) ++t_watch.hits;
  }
  t_watch.armed = true;
}

}  // namespace

// Plain malloc/free underneath, so they pair with every other allocator in the program
// (also under the address sanitiser).
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept {
  inspect_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace norva::credentials::testing {
namespace {

const std::string kScope(64, 'e');

// Runs `body` with the watch armed for these needles; the number of freed blocks that
// still held one of them.
template <class Body>
int unwiped_frees(const std::vector<std::string>& needles, Body&& body) {
  t_watch = FreedBlockWatch{true, &needles, 0};
  body();
  t_watch.armed = false;
  return t_watch.hits;
}

using SecretHygiene = CredentialTest;

TEST_F(SecretHygiene, KeyCreationLeavesNoKeyTextInFreedMemory) {
  // Known keys from the random seam: 32 bytes of 0x11, then 32 bytes of 0x22.
  static int draws = 0;
  draws = 0;
  crypto::set_random_source_for_testing([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(0x11 * ++draws));
    return true;
  });
  const std::vector<std::string> needles = {base64::encode(std::string(32, '\x11')),
                                            base64::encode(std::string(32, '\x22'))};
  Result<DevicePublicKeys> keys = fail("unset");
  const int hits = unwiped_frees(needles, [&] { keys = device_public_keys(kScope, true); });
  crypto::set_random_source_for_testing(nullptr);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(raw("device-v2:" + kScope)->find(needles[0]) != std::string::npos);
  EXPECT_EQ(hits, 0);
}

TEST_F(SecretHygiene, SerialisedBundleLeavesNoKeyTextInFreedMemory) {
  struct Case {
    std::string label;
    std::string signing_b64;
    std::string encryption_b64;
    std::uint64_t counter;
  };
  const Case cases[] = {
      {"new bundle", base64::encode(std::string(32, '\x33')), base64::encode(std::string(32, '\x44')), 0},
      {"largest counter", base64::encode(std::string(32, '\x55')), base64::encode(std::string(32, '\x66')),
       18446744073709551615u},
  };
  for (const auto& c : cases) {
    DeviceCredentialBundle bundle;
    bundle.schema_version = std::string(kDeviceBundleSchema);
    bundle.signing_private_key_b64 = c.signing_b64;
    bundle.encryption_private_key_b64 = c.encryption_b64;
    bundle.proof_counter = c.counter;
    std::string text;
    const int hits = unwiped_frees({c.signing_b64, c.encryption_b64}, [&] { text = serialize_device_bundle(bundle); });
    EXPECT_EQ(hits, 0) << c.label;
    auto back = parse_device_bundle(text);
    ASSERT_TRUE(back) << c.label;
    EXPECT_EQ(back->signing_private_key_b64, c.signing_b64);
    EXPECT_EQ(back->encryption_private_key_b64, c.encryption_b64);
    EXPECT_EQ(back->proof_counter, c.counter);
    crypto::wipe(text);
  }
}

TEST_F(SecretHygiene, RefusedBundleLeavesNoMoreKeyTextThanAnAcceptedOne) {
  const std::string k1 = base64::encode(std::string(32, '\x77'));
  const std::string k2 = base64::encode(std::string(32, '\x78'));
  const std::string good = R"({"schema_version":"norva-device-credentials-v2","signing_private_key_b64":")" + k1 +
                           R"(","encryption_private_key_b64":")" + k2 + R"(","proof_counter":1})";
  // What the shared JSON reader itself leaves behind while it builds the document.
  const int baseline = unwiped_frees({k1, k2}, [&] { EXPECT_TRUE(parse_device_bundle(good)); });
  struct Case {
    std::string label;
    std::string text;
  };
  // Four members each (or the same object nested), so that the reader's own residue,
  // which grows with the member count, stays the baseline's.
  const Case cases[] = {
      {"inside an array", "[" + good + "]"},
      {"a bare key text", "\"" + k1 + "\""},
      {"unknown member", R"({"schema_version":"norva-device-credentials-v2","signing_private_key_b64":")" + k1 +
                             R"(","encryption_private_key_b64":")" + k2 + R"(","counter":1})"},
  };
  for (const auto& c : cases) {
    const int hits = unwiped_frees({k1, k2}, [&] { EXPECT_FALSE(parse_device_bundle(c.text)) << c.label; });
    EXPECT_LE(hits, baseline) << c.label;
  }
}

}  // namespace
}  // namespace norva::credentials::testing
