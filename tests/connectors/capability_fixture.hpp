#pragma once
// Shared set-up of the capability-check and preflight tests: a catalogue with extra
// models, a credential store in memory and per-test user folders.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_backend.hpp"
#include "platform/json.hpp"
#include "shell/contract_manifest.hpp"
#include "shell/shell_test_env.hpp"

namespace norva::connectors::fixture {

// The embedded manifest with these models added to its catalogue as "experimental".
inline std::string manifest_with_models(const std::vector<std::string>& models) {
  json::Json manifest = *json::read_strict(shell::embedded_contract_manifest());
  for (const auto& model : models) {
    json::Json entry = json::Json::object();
    entry["model_identifier"] = model;
    entry["selection_status"] = "experimental";
    manifest["model_catalogue"]["models"].push_back(std::move(entry));
  }
  return json::write_compact(manifest);
}

// A valid report of the sidecar's "capability" run for the model.
inline json::Json codex_report(const std::string& model) {
  json::Json r = json::Json::object();
  r["schema_version"] = "norva-codex-capability-receipt-v1";
  r["requested_model_identifier"] = model;
  r["provider_reported_model_identifier"] = nullptr;
  r["input_tokens"] = 812;
  r["output_tokens"] = 9;
  r["tool_action_count"] = 0;
  r["outcome"] = "passed";
  r["sdk_version"] = "0.169.0";
  r["codex_version"] = "codex-cli 0.169.0";
  r["started_at"] = "2026-03-01T10:11:12.345Z";
  r["completed_at"] = "2026-03-01T10:11:19.002Z";
  r["request_contract_sha256"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return r;
}

// The names of the capability receipts under the data folder, or none.
inline std::vector<std::string> receipt_names(const test::UserFolders& folders) {
  std::vector<std::string> names;
  const auto dir = folders.norva_data() / "capability-receipts";
  if (!std::filesystem::is_directory(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class ConnectorEnvironment {
 public:
  ConnectorEnvironment() : store_(std::make_shared<platform::MemoryCredentialBackend>()) {
    platform::set_credential_backend_for_testing(store_);
  }
  ~ConnectorEnvironment() {
    platform::set_credential_backend_for_testing(nullptr);
    shell::reset_contract_manifest_for_testing(std::nullopt);
  }
  ConnectorEnvironment(const ConnectorEnvironment&) = delete;
  ConnectorEnvironment& operator=(const ConnectorEnvironment&) = delete;

  void set_key(const std::string& key) { store_->put_raw("norva-desktop", "norva.openai_api_key", key, true); }
  platform::MemoryCredentialBackend& store() { return *store_; }
  const test::UserFolders& folders() const { return folders_; }

 private:
  std::shared_ptr<platform::MemoryCredentialBackend> store_;
  test::UserFolders folders_;
};

}  // namespace norva::connectors::fixture
