/*
 * Turns the JSON contract manifest compiled into the program into a ContractManifest record and
 * serves that record process-wide. The record holds the model catalogue and four protocol limits.
 * load_contract_manifest_from does all the checking, and every missing member, wrong type,
 * out-of-range number or duplicate model identifier gives the single code
 * kContractManifestInvalid. A function-local static ManifestCell runs the loader on first demand
 * and caches either the shared read-only record or the failure. is_catalogue_model and
 * catalogue_selection_status both read through contract_manifest, so after a failed load they
 * report false or none.
 */
#include "shell/contract_manifest.hpp"


namespace norva::shell {
namespace generated {
extern const unsigned char kContractManifest[];
extern const std::size_t kContractManifestSize;
}  // namespace generated

namespace {

using json::Json;

// Caps checked after reading: a manifest value above its cap fails the whole load instead of being
// clamped, so repair_feedback_items 100 passes and 101 is rejected.
constexpr std::uint64_t kMaxRepairFeedbackItems = 100;
constexpr std::uint64_t kMaxRepairFeedbackItemChars = 1000;
// Equals 4 × 1024 × 1024 and bounds the schema's system_contract maxLength.
constexpr std::uint64_t kMaxSystemContractLength = 4'194'304;

// Every loader failure collapses to this one code, so a caller cannot tell which rule a manifest
// broke.
auto invalid() { return fail(kContractManifestInvalid); }

// Follows a JSON Pointer path such as "/protocol/limits". It returns null instead of throwing when
// any step of the path is absent, so callers test presence and type in one condition.
const Json* at_pointer(const Json& root, const char* pointer) {
  const Json::json_pointer ptr(pointer);
  if (!root.contains(ptr)) return nullptr;
  return &root.at(ptr);
}

// The cell lives in a function-local static, built over load_contract_manifest on first use.
// Passing a replacement moves it in and destroys the previous cell together with its cached
// result.
ManifestCell& global_cell_slot(std::unique_ptr<ManifestCell>* replacement = nullptr) {
  static std::unique_ptr<ManifestCell> cell = std::make_unique<ManifestCell>(&load_contract_manifest);
  if (replacement != nullptr) cell = std::move(*replacement);
  return *cell;
}

}  // namespace

// Views the generated byte array as text without copying. The length comes from
// kContractManifestSize, so the array needs no terminating zero.
std::string_view embedded_contract_manifest() {
  return {reinterpret_cast<const char*>(generated::kContractManifest), generated::kContractManifestSize};
}

// A limit must be present and accepted by json::as_u64, and zero is rejected, so every limit read
// here is at least 1.
Result<std::uint64_t> read_manifest_limit(const Json& limits, std::string_view name) {
  if (!limits.is_object()) return invalid();
  auto it = limits.find(std::string(name));
  if (it == limits.end()) return invalid();
  auto value = json::as_u64(*it);
  if (!value || *value == 0) return invalid();
  return *value;
}

Result<ContractManifest> load_contract_manifest_from(std::string_view document) {
  // The parsed document lives only in this scope; only the catalogue and the four
  // numbers are kept.
  auto parsed = json::read_strict(document);
  if (!parsed) return invalid();
  const Json& root = *parsed;
  if (!root.is_object()) return invalid();

  ContractManifest manifest;
  // Each entry needs a string identifier and a status of exactly "experimental" or "reference".
  // Any other members of an entry are ignored.
  const Json* models = at_pointer(root, "/model_catalogue/models");
  if (models == nullptr || !models->is_array()) return invalid();
  for (const Json& entry : *models) {
    if (!entry.is_object()) return invalid();
    auto id = entry.find("model_identifier");
    if (id == entry.end() || !id->is_string()) return invalid();
    auto status = entry.find("selection_status");
    if (status == entry.end() || !status->is_string()) return invalid();
    const auto& status_text = status->get_ref<const std::string&>();
    if (status_text != "experimental" && status_text != "reference") return invalid();
    // emplace reports false for an identifier already present, so a duplicate fails the load
    // instead of the later entry being dropped.
    if (!manifest.model_catalogue.emplace(id->get<std::string>(), status_text).second) return invalid();
  }
  // An empty models array is rejected, so a loaded catalogue holds at least one model.
  if (manifest.model_catalogue.empty()) return invalid();

  const Json* limits = at_pointer(root, "/protocol/limits");
  if (limits == nullptr || !limits->is_object()) return invalid();
  auto items = read_manifest_limit(*limits, "repair_feedback_items");
  if (!items) return invalid();
  auto item_chars = read_manifest_limit(*limits, "repair_feedback_item_chars");
  if (!item_chars) return invalid();
  // read_manifest_limit already guarantees at least 1, so only the upper caps remain. For example,
  // items 100 with item_chars 1001 fails on the second test.
  if (*items > kMaxRepairFeedbackItems || *item_chars > kMaxRepairFeedbackItemChars) return invalid();
  manifest.repair_feedback_items = *items;
  manifest.repair_feedback_item_chars = *item_chars;

  // This bound sits in the schema part of the manifest, not under /protocol/limits. It is read
  // with as_u64 directly, and the explicit < 1 test does the zero check that read_manifest_limit
  // does elsewhere.
  const Json* max_length = at_pointer(root, "/models/AdapterRequest/properties/system_contract/maxLength");
  if (max_length == nullptr) return invalid();
  auto length = json::as_u64(*max_length);
  if (!length || *length < 1 || *length > kMaxSystemContractLength) return invalid();
  manifest.system_contract_max_length = *length;

  // This limit has a lower bound of 1 but no upper cap.
  auto output_tokens = read_manifest_limit(*limits, "customer_turn_output_tokens");
  if (!output_tokens) return invalid();
  manifest.customer_turn_output_tokens = *output_tokens;
  return manifest;
}

Result<ContractManifest> load_contract_manifest() { return load_contract_manifest_from(embedded_contract_manifest()); }

Result<std::shared_ptr<const ContractManifest>> ManifestCell::get() {
  // If the callable threw, call_once would leave the flag unset and a later call would retry. The
  // try/catch turns a throw into a stored failure, so the first outcome is final. Concurrent
  // callers block until that single run ends.
  std::call_once(once_, [this] {
    // Starts as the failure, so a loader that throws leaves the failure in place.
    Result<ContractManifest> loaded = fail(kContractManifestInvalid);
    try {
      loaded = loader_();
    } catch (...) {
      // An allocation failure while loading is a failed load like any other.
    }
    if (loaded) manifest_ = std::make_shared<const ContractManifest>(std::move(*loaded));
  });
  // A null manifest_ means the one load failed, and the failure is returned again on each call
  // without reloading.
  if (!manifest_) return invalid();
  return manifest_;
}

Result<std::shared_ptr<const ContractManifest>> contract_manifest() { return global_cell_slot().get(); }

bool is_catalogue_model(std::string_view model_identifier) {
  auto manifest = contract_manifest();
  if (!manifest) return false;
  return (*manifest)->model_catalogue.contains(std::string(model_identifier));
}

std::optional<std::string> catalogue_selection_status(std::string_view model_identifier) {
  auto manifest = contract_manifest();
  if (!manifest) return std::nullopt;
  auto it = (*manifest)->model_catalogue.find(std::string(model_identifier));
  if (it == (*manifest)->model_catalogue.end()) return std::nullopt;
  return it->second;
}

// The document is moved into the loader lambda, so the new cell owns its text. Nothing loads until
// the next contract_manifest call, which lets a test install a bad document and observe the
// failure.
void reset_contract_manifest_for_testing(std::optional<std::string> document) {
  std::unique_ptr<ManifestCell> fresh;
  if (document) {
    fresh = std::make_unique<ManifestCell>([doc = std::move(*document)] { return load_contract_manifest_from(doc); });
  } else {
    fresh = std::make_unique<ManifestCell>(&load_contract_manifest);
  }
  global_cell_slot(&fresh);
}

}  // namespace norva::shell
