// Figures for the customer-turn journal, printed, never judged: the cost of one turn's
// journal steps (open, started, completed, retired with its clean-up) next to the bare
// flushed writes underneath them, on the same disk, and the first open of the process.
//  - "bare write+fsync": create, write the bytes of one phase file, fsync, close;
//  - "bare once-write": the same through the shared once-writer (temporary file, fsync,
//    hard link, fsync of the folder): the floor of one phase file.
// The key lives in an in-memory credential store here, so the figures are the journal's
// own; a real keyring adds one lookup to every open.
// Run: build/dev/bench_customer_journal [turns] [journal folder]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "credentials/credential_store.hpp"
#include "customer_journal/journal_states.hpp"
#include "customer_journal/journal_store.hpp"
#include "customer_journal/typed_canonical.hpp"
#include "platform/credential_backend.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace {

using namespace norva;
using json::Json;
using Clock = std::chrono::steady_clock;

Json turn_of(int n) {
  const std::string instructions = "Answer the Maltese VAT question.";
  char invocation[40];
  std::snprintf(invocation, sizeof invocation, "77777777-0000-4000-8000-%012d", n);
  Json body = {{"model", "gpt-5.6-sol"},
               {"instructions", instructions},
               {"input", Json::parse(R"([{"role":"user","content":"Is a sale of a used car exempt?"}])")},
               {"store", false},
               {"reasoning", {{"effort", "max"}}},
               {"include", Json::array({"reasoning.encrypted_content"})},
               {"tools", Json::array()},
               {"tool_choice", "auto"},
               {"parallel_tool_calls", false},
               {"max_output_tokens", 1000},
               {"text", Json::parse(R"({"format":{"type":"json_schema","name":"memo","schema":{},"strict":true}})")},
               {"safety_identifier", "user-7f3a"},
               {"metadata", {{"norva_invocation_id", invocation}, {"norva_role", "owner"}}}};
  return {{"contract_version", "norva-customer-responses-turn-v1"},
          {"workflow_contract", "agentic-memo-max-owner-v2"},
          {"tenant_id", "11111111-1111-4111-8111-111111111111"},
          {"user_id", "22222222-2222-4222-8222-222222222222"},
          {"device_id", "33333333-3333-4333-8333-333333333333"},
          {"execution_session_id", "44444444-4444-4444-8444-444444444444"},
          {"case_id", "55555555-5555-4555-8555-555555555555"},
          {"run_id", nullptr},
          {"invocation_id", invocation},
          {"role", "owner"},
          {"phase", "intake"},
          {"profile_id", "vat-memo"},
          {"profile_version", "2026.1"},
          {"prompt_checksum_sha256", digest::sha256_hex(instructions)},
          {"input_checksum_sha256", std::string(64, 'a')},
          {"output_schema_checksum_sha256", std::string(64, 'b')},
          {"requested_model_identifier", "gpt-5.6-sol"},
          {"funding_source", "customer_managed"},
          {"idempotency_key", std::string("turn-") + invocation},
          {"timeout_seconds", 30},
          {"max_input_tokens", 100000},
          {"body", body}};
}

Json reply_of(std::size_t content_bytes) {
  Json content = {{"model", "gpt-5.6-sol"},
                  {"output", Json::array({{{"type", "message"}, {"text", std::string(content_bytes, 'm')}}})},
                  {"usage", {{"input_tokens", 321}, {"output_tokens", 45}}}};
  return {{"content", content},
          {"input_tokens", 321},
          {"output_tokens", 45},
          {"served_provider_model_revision", nullptr},
          {"provider_reported_model_identifier", "gpt-5.6-sol"},
          {"cost_known", false},
          {"estimated_customer_cost", nullptr},
          {"currency", nullptr}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool bare_write_fsync(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The first journal command of a process on an installation where start-up has just made
// the program's data folder ("NORVA", private, nothing flushed): the journal makes its
// root and the scope folder and flushes every folder that holds them into its parent.
void first_open() {
  auto t = Clock::now();
  auto entry = customer::open_customer_journal("openai_api", turn_of(0));
  const double us = micros_since(t);
  if (!entry) {
    std::printf("open failed: %s\n", entry.error().str().c_str());
    return;
  }
  std::printf("first open in the process, after start-up made NORVA: %.0f microseconds\n", us);
}

void run(int turns, std::size_t content_bytes, const std::filesystem::path& folder) {
  std::vector<double> open_us, started_us, completed_us, retired_us, raw_us, once_us;
  const Json reply = reply_of(content_bytes);
  std::size_t phase_bytes = 0;
  for (int i = 0; i < turns; ++i) {
    static int next_turn = 0;
    const Json turn = turn_of(++next_turn);
    auto t = Clock::now();
    auto entry = customer::open_customer_journal("openai_api", turn);
    open_us.push_back(micros_since(t));
    if (!entry) {
      std::printf("open failed: %s\n", entry.error().str().c_str());
      return;
    }
    t = Clock::now();
    if (!customer::mark_turn_started(*entry)) return;
    started_us.push_back(micros_since(t));
    t = Clock::now();
    if (!customer::mark_turn_completed(*entry, reply)) return;
    completed_us.push_back(micros_since(t));
    phase_bytes = std::filesystem::file_size(customer::phase_path(*entry, customer::kPhaseCompleted));
    t = Clock::now();
    if (!customer::retire_turn(*entry, std::nullopt)) return;
    retired_us.push_back(micros_since(t));

    const std::string bytes(phase_bytes, 'x');
    const auto raw_path = folder / ("raw-" + std::to_string(i));
    t = Clock::now();
    if (!bare_write_fsync(raw_path, bytes)) return;
    raw_us.push_back(micros_since(t));
    const auto once_path = folder / ("once-" + std::to_string(i));
    t = Clock::now();
    if (!files::write_once(once_path, bytes)) return;
    once_us.push_back(micros_since(t));
    std::filesystem::remove(raw_path);
    std::filesystem::remove(once_path);
  }
  const double total = median(open_us) + median(started_us) + median(completed_us) + median(retired_us);
  std::printf("reply content %zu bytes (completed file %zu bytes), %d turns, median microseconds:\n", content_bytes,
              phase_bytes, turns);
  std::printf("  open %.0f | started %.0f | completed %.0f | retired %.0f | whole turn %.0f\n", median(open_us),
              median(started_us), median(completed_us), median(retired_us), total);
  std::printf(
      "  bare write+fsync %.0f | bare once-write (fsync, link, folder fsync) %.0f | journal turn / once-write "
      "%.1fx\n",
      median(raw_us), median(once_us), median(once_us) > 0 ? total / median(once_us) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::filesystem::path base =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "norva-bench-journal";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "bare");
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  platform::set_credential_backend_for_testing(std::make_shared<platform::MemoryCredentialBackend>());
  std::filesystem::create_directories(base / "data");
  (void)files::create_private_directory(base / "data" / "NORVA");
  first_open();
  for (std::size_t content : {std::size_t{200}, std::size_t{64 * 1024}, std::size_t{2'000'000}}) {
    run(content == 2'000'000 ? std::max(1, turns / 5) : turns, content, base / "bare");
  }
  std::filesystem::remove_all(base);
  return 0;
}
