// The web UI's copy of the contract manifest: protocol constants, model catalogue and the
// validators of the service's records, all generated from the manifest of the same build.
import { CONTRACT_CHECKSUM, MODEL_CATALOGUE, PROTOCOL } from "../../generated/contract-data";
import { contractValidators, type ContractModelName } from "../../generated/contract-validators.js";

export type { ContractModelName };

export const ProtocolConstants = PROTOCOL;
export const ModelCatalogue = MODEL_CATALOGUE;
export const contractChecksum: string = CONTRACT_CHECKSUM;

export type ModelAssurance = "reference" | "experimental";

export interface CatalogueModel {
  readonly identifier: string;
  readonly label: string;
  readonly assuranceHint: ModelAssurance;
  readonly recommended: boolean;
  readonly connectorKinds: readonly string[];
}

export const catalogueModels: readonly CatalogueModel[] = Object.freeze(
  MODEL_CATALOGUE.models.map((row) =>
    Object.freeze({
      identifier: row.model_identifier,
      label: row.display_label,
      assuranceHint: row.selection_status as ModelAssurance,
      recommended: row.recommended,
      connectorKinds: Object.freeze([...row.connector_kinds]),
    }),
  ),
);

export const referenceModelIdentifier: string = MODEL_CATALOGUE.reference_model_identifier;

// Catalogue entries offered for a connector kind: recommended first, then catalogue order.
export function modelsForConnector(kind: string): CatalogueModel[] {
  const offered = catalogueModels.filter((model) => model.connectorKinds.includes(kind));
  return [...offered.filter((m) => m.recommended), ...offered.filter((m) => !m.recommended)];
}

export function catalogueAssurance(identifier: string): ModelAssurance {
  return catalogueModels.find((model) => model.identifier === identifier)?.assuranceHint ?? "experimental";
}

export class ContractValidationError extends Error {
  readonly contractName: string;

  constructor(contractName: string) {
    super("BACKEND_CONTRACT_INVALID");
    this.name = "ContractValidationError";
    this.contractName = contractName;
  }
}

// One compiled validator per record schema of the manifest, by model name.
export const ContractValidators = contractValidators;

const validators: Readonly<Record<string, (value: unknown) => boolean>> = contractValidators;

export function conformsToContract(name: string, value: unknown): boolean {
  if (!Object.prototype.hasOwnProperty.call(validators, name)) return false;
  try {
    return validators[name]!(value) === true;
  } catch {
    return false;
  }
}

export function requireContract<T = unknown>(name: string, value: unknown): T {
  if (!conformsToContract(name, value)) throw new ContractValidationError(name);
  return value as T;
}
