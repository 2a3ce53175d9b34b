// Figures for the credential store and the device keys, printed, never judged:
//  - reading a 64 KiB sign-in session through credential_get (manifest + 32 chunks)
//    against one 64 KiB lookup of a single entry, on the same keyring (target: <= 2x);
//  - open_task_envelope and sign_with_device_key per call;
//  - the growth of the process's private memory over 10,000 reads of a stored 3,000-byte
//    sign-in value (credential_get), 10,000 reads of a sign-in that is not stored, 10,000
//    loads of the device keys (device_public_keys, with its three deletions of entries
//    that are not there) and 10,000 signatures with the device key, each after 1,000 calls
//    of warm-up (target: below 1 MiB each).
// Needs a Secret Service: run it as scripts/headless-session.sh build/<dir>/bench_credentials
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "credentials/credential_store.hpp"
#include "credentials/device_credentials.hpp"
#include "platform/base64.hpp"
#include "platform/credential_backend.hpp"
#include "platform/crypto.hpp"
#include "platform/memory.hpp"

namespace {

using namespace norva;
using Clock = std::chrono::steady_clock;

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> r(bytes);
  crypto::random_bytes(r);
  std::string out;
  for (auto b : r) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Median microseconds of `runs` calls; false from the body stops the run.
double median_us(int runs, const std::function<bool()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!body()) return -1;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Private_Clean + Private_Dirty of this process, in bytes, or -1 when unreadable.
long long private_bytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  long long total = 0;
  int found = 0;
  while (std::getline(in, line)) {
    for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
      if (line.starts_with(key)) {
        total += std::atoll(line.c_str() + std::strlen(key));  // in kB
        ++found;
      }
    }
  }
  return found == 2 ? total * 1024 : -1;
}

// Growth of private memory over `calls` calls of `body`, after `warm_up` calls.
void report_growth(const char* what, int warm_up, int calls, const std::function<bool()>& body) {
  for (int i = 0; i < warm_up; ++i) {
    if (!body()) {
      std::printf("%s: failed during warm-up\n", what);
      return;
    }
  }
  const long long before = private_bytes();
  for (int i = 0; i < calls; ++i) {
    if (!body()) {
      std::printf("%s: failed after %d calls\n", what, i);
      return;
    }
  }
  const long long after = private_bytes();
  if (before < 0 || after < 0) {
    std::printf("%s: /proc/self/smaps_rollup could not be read\n", what);
    return;
  }
  std::printf("%s: private memory %+8.2f MiB over %d calls after %d of warm-up (target < 1 MiB)\n", what,
              static_cast<double>(after - before) / (1024.0 * 1024.0), calls, warm_up);
}

// An envelope sealed to `device_public`, as the service would make it.
std::string seal_envelope(const crypto::PublicKey32& device_public, std::string_view plaintext) {
  crypto::Key32 ephemeral;
  crypto::random_bytes(ephemeral.span());
  auto ephemeral_public = *crypto::x25519_public_key(ephemeral.span());
  auto shared = *crypto::x25519_shared_secret(ephemeral.span(), device_public);
  // Sized up front and filled by copy: vector::insert here trips a false
  // stringop-overflow warning of g++ 12 at -O3.
  std::vector<std::uint8_t> info(credentials::kEnvelopeInfoContext.size() + 64);
  auto out = std::copy(credentials::kEnvelopeInfoContext.begin(), credentials::kEnvelopeInfoContext.end(), info.begin());
  out = std::copy(ephemeral_public.begin(), ephemeral_public.end(), out);
  std::copy(device_public.begin(), device_public.end(), out);
  auto key = *crypto::hkdf_sha256(shared.span(), {}, info, 32);
  std::array<std::uint8_t, 12> nonce{};
  crypto::random_bytes(nonce);
  const std::uint8_t aad[2] = {'A', '1'};
  auto sealed = *crypto::aes256_gcm_seal(
      std::span<const std::uint8_t, 32>(key.data(), 32), nonce, aad,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  std::vector<std::uint8_t> envelope = {'A', '1'};
  envelope.insert(envelope.end(), ephemeral_public.begin(), ephemeral_public.end());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  return base64::encode(envelope);
}

}  // namespace

int main() {
  // As the program does at start-up.
  norva::platform::keep_freed_memory_for_reuse();
  const std::string name = "supabase-auth:bench-" + random_hex(6);
  const std::string single_account = "bench-single-" + random_hex(6);
  const std::string scope = random_hex(32);
  std::string value;
  while (value.size() < 65536) value += random_hex(16);
  value.resize(65536);
  constexpr int kRuns = 25;

  if (!credentials::credential_set(name, value)) {
    std::fprintf(stderr, "bench_credentials: the keyring is not reachable (run inside scripts/headless-session.sh)\n");
    return 1;
  }
  // Memory first, before the large envelopes and payloads below grow the heap.
  const std::string small_name = "supabase-auth:bench-small-" + random_hex(6);
  const std::string small_value = random_hex(1500);  // 3,000 bytes: two chunks
  auto small_keys = credentials::device_public_keys(scope, true);
  if (!credentials::credential_set(small_name, small_value) || !small_keys) {
    std::fprintf(stderr, "bench_credentials: the 3,000-byte value or the device keys could not be stored\n");
    return 1;
  }
  report_growth("credential_get, 3,000-byte value", 1000, 10000, [&] {
    auto got = credentials::credential_get(small_name);
    return got && *got && **got == small_value;
  });
  // Nothing found: the store must tell that the entry is not there, on every call.
  const std::string missing_name = "supabase-auth:bench-missing-" + random_hex(6);
  report_growth("credential_get, sign-in not stored", 1000, 10000, [&] {
    auto got = credentials::credential_get(missing_name);
    return got && !*got;
  });
  report_growth("device_public_keys, stored keys", 1000, 10000, [&] {
    auto got = credentials::device_public_keys(scope, false);
    return got && got->signing_public_key_b64 == small_keys->signing_public_key_b64;
  });
  const std::string small_payload = base64::encode(std::string(600, 'p'));
  report_growth("sign_with_device_key, 600-byte payload", 1000, 10000,
                [&] { return credentials::sign_with_device_key(small_payload, scope).has_value(); });
  (void)credentials::credential_delete(small_name);

  auto backend = platform::credential_backend();
  if (!backend->write_bytes(
          credentials::kServiceName, single_account,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))) {
    std::fprintf(stderr, "bench_credentials: single 64 KiB entry could not be written\n");
    return 1;
  }

  // Interleaved, so that load on the machine hits both series alike.
  std::vector<double> chunked_runs, single_runs;
  for (int i = 0; i < kRuns; ++i) {
    chunked_runs.push_back(median_us(1, [&] {
      auto got = credentials::credential_get(name);
      return got && *got && (*got)->size() == value.size();
    }));
    single_runs.push_back(median_us(1, [&] {
      auto got = backend->read_bytes(credentials::kServiceName, single_account);
      return got && got->size() == value.size();
    }));
  }
  std::sort(chunked_runs.begin(), chunked_runs.end());
  std::sort(single_runs.begin(), single_runs.end());
  const double chunked = chunked_runs[kRuns / 2];
  const double single = single_runs[kRuns / 2];
  std::printf("credential_get 64 KiB (manifest + 32 chunks): %10.1f us median of %d\n", chunked, kRuns);
  std::printf("single 64 KiB libsecret lookup:               %10.1f us median of %d\n", single, kRuns);
  if (chunked > 0 && single > 0)
    std::printf("ratio chunked / single:                       %10.2f (target <= 2.00)\n", chunked / single);

  auto keys = credentials::device_public_keys(scope, true);
  if (!keys) {
    std::fprintf(stderr, "bench_credentials: device keys could not be created\n");
    return 1;
  }
  auto device_public_bytes = *base64::decode(keys->encryption_public_key_b64);
  crypto::PublicKey32 device_public{};
  std::copy(device_public_bytes.begin(), device_public_bytes.end(), device_public.begin());

  for (std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{4 * 1024 * 1024 - 62}}) {
    const std::string envelope = seal_envelope(device_public, std::string(size, 't'));
    const double us = median_us(kRuns, [&] { return credentials::open_task_envelope(envelope, scope).has_value(); });
    std::printf("open_task_envelope, %8zu-byte plaintext:    %10.1f us per call\n", size, us);
  }
  for (std::size_t size : {std::size_t{256}, std::size_t{64 * 1024}, std::size_t{2 * 1024 * 1024}}) {
    const std::string payload = base64::encode(std::string(size, 'p'));
    const double us = median_us(kRuns, [&] { return credentials::sign_with_device_key(payload, scope).has_value(); });
    std::printf("sign_with_device_key, %8zu-byte payload:    %10.1f us per call\n", size, us);
  }

  (void)credentials::credential_delete(name);
  (void)backend->remove(credentials::kServiceName, single_account);
  (void)credentials::delete_device_credentials(scope);
  return 0;
}
