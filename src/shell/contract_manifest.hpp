#pragma once
// The embedded desktop contract manifest. The native side reads only the model
// catalogue and four numbers of it; they are loaded once, on first use, and a failed
// load stays failed for the life of the process (never retried).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace norva::shell {

inline constexpr std::string_view kContractManifestInvalid = "connector_contract_manifest_invalid";

struct ContractManifest {
  // model identifier -> selection status ("experimental" or "reference").
  std::unordered_map<std::string, std::string> model_catalogue;
  std::uint64_t customer_turn_output_tokens = 0;  // at least 1
  std::uint64_t system_contract_max_length = 0;   // 1..4,194,304
  std::uint64_t repair_feedback_items = 0;        // 1..100
  std::uint64_t repair_feedback_item_chars = 0;   // 1..1,000
};

// True when the identifier is a catalogue key (byte for byte); false when it is not
// or when the manifest failed to load.
bool is_catalogue_model(std::string_view model_identifier);
// The stored selection status; none outside the catalogue or after a failed load.
std::optional<std::string> catalogue_selection_status(std::string_view model_identifier);
// The loaded record, shared and read-only, or "connector_contract_manifest_invalid".
Result<std::shared_ptr<const ContractManifest>> contract_manifest();

// Loader pieces; any failure is "connector_contract_manifest_invalid".
Result<std::uint64_t> read_manifest_limit(const json::Json& limits, std::string_view name);
// Loads the embedded document.
Result<ContractManifest> load_contract_manifest();
// Loads the given document with the same rules (the embedded one goes through here).
Result<ContractManifest> load_contract_manifest_from(std::string_view document);

// The manifest text compiled into the program.
std::string_view embedded_contract_manifest();

// A once-cell over a loader: the first caller runs it, concurrent callers wait for
// that run, and every later caller reads the same result. The process-wide cell is
// one of these over load_contract_manifest.
class ManifestCell {
 public:
  using Loader = std::function<Result<ContractManifest>()>;
  explicit ManifestCell(Loader loader) : loader_(std::move(loader)) {}
  Result<std::shared_ptr<const ContractManifest>> get();

 private:
  Loader loader_;
  std::once_flag once_;
  std::shared_ptr<const ContractManifest> manifest_;  // null after a failed load
};

// Tests only: replace the process-wide cell with a fresh one that loads `document`
// (none: the embedded manifest again). Not safe while other threads use the cell.
void reset_contract_manifest_for_testing(std::optional<std::string> document);

}  // namespace norva::shell
