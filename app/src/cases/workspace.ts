// The case workspace: a record in local storage that ties a user's case to the connector
// kind and model it was started with, so that the case keeps running on the connection
// it began on. This version only reads and honours it; it never writes one.
import type { TextStorage } from "../account/bootstrap";
import { CLIENT_UUID } from "../api/client";

export const CASE_WORKSPACE_SCHEMA = "norva-case-workspace-v2";

export interface CaseExecutionBinding {
  connectorKind: "openai_api" | "codex_subscription" | "fake_local";
  requestedModelIdentifier: string;
  modelAssurance: "reference" | "experimental";
  catalogueVersion: string;
}

export interface PendingCaseSubmission {
  idempotencyKey: string;
  questionSha256: string;
  startedAtUnixMs: number;
  executionBinding: CaseExecutionBinding;
}

export interface CaseWorkspace {
  activeCaseId: string | null;
  activeCaseExecutionBinding: CaseExecutionBinding | null;
  pendingSubmission: PendingCaseSubmission | null;
}

export const EMPTY_WORKSPACE: CaseWorkspace = Object.freeze({ activeCaseId: null, activeCaseExecutionBinding: null, pendingSubmission: null });

// A selection as the connect flow makes it; the assurance may be left to the binding.
export interface CaseSelection {
  connectorKind: string;
  requestedModelIdentifier: string;
  modelAssurance?: string | null;
}

function invalid(): never {
  throw new Error("CASE_WORKSPACE_INVALID");
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function exactKeys(value: unknown, keys: readonly string[]): Record<string, unknown> {
  if (!isRecord(value)) invalid();
  const present = Object.keys(value);
  if (present.length !== keys.length || !keys.every((key) => Object.prototype.hasOwnProperty.call(value, key))) invalid();
  return value;
}

// Lengths count characters (code points), not UTF-16 units.
function plainText(value: unknown, min: number, max: number): string {
  if (typeof value !== "string") invalid();
  const length = [...value].length;
  if (length < min || length > max || /[\u0000-\u001f\u007f]/.test(value)) invalid();
  return value;
}

const KINDS = ["openai_api", "codex_subscription", "fake_local"] as const;
const ASSURANCES = ["reference", "experimental"] as const;
const MODEL_IDENTIFIER = /^[A-Za-z0-9._-]{1,200}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;

function parseBinding(value: unknown): CaseExecutionBinding {
  const record = exactKeys(value, ["connector_kind", "requested_model_identifier", "model_assurance", "catalogue_version"]);
  const kind = record.connector_kind;
  const model = record.requested_model_identifier;
  const assurance = record.model_assurance;
  if (!KINDS.includes(kind as never)) invalid();
  if (typeof model !== "string" || !MODEL_IDENTIFIER.test(model)) invalid();
  if (!ASSURANCES.includes(assurance as never)) invalid();
  return {
    connectorKind: kind as CaseExecutionBinding["connectorKind"],
    requestedModelIdentifier: model,
    modelAssurance: assurance as CaseExecutionBinding["modelAssurance"],
    catalogueVersion: plainText(record.catalogue_version, 1, 200),
  };
}

function parsePending(value: unknown): PendingCaseSubmission {
  const record = exactKeys(value, ["idempotency_key", "question_sha256", "started_at_unix_ms", "execution_binding"]);
  const started = record.started_at_unix_ms;
  if (typeof record.question_sha256 !== "string" || !SHA256_HEX.test(record.question_sha256)) invalid();
  if (typeof started !== "number" || !Number.isSafeInteger(started) || started < 0) invalid();
  return {
    idempotencyKey: plainText(record.idempotency_key, 8, 200),
    questionSha256: record.question_sha256,
    startedAtUnixMs: started,
    executionBinding: parseBinding(record.execution_binding),
  };
}

export function parseCaseWorkspace(text: string): CaseWorkspace {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    invalid();
  }
  const record = exactKeys(value, ["schema_version", "active_case_id", "active_case_execution_binding", "pending_submission"]);
  if (record.schema_version !== CASE_WORKSPACE_SCHEMA) invalid();
  const caseId = record.active_case_id;
  if (caseId !== null && (typeof caseId !== "string" || !CLIENT_UUID.test(caseId))) invalid();
  const binding = record.active_case_execution_binding === null ? null : parseBinding(record.active_case_execution_binding);
  const pending = record.pending_submission === null ? null : parsePending(record.pending_submission);
  if ((caseId === null) !== (binding === null)) invalid();
  if (caseId !== null && pending !== null) invalid();
  return { activeCaseId: caseId, activeCaseExecutionBinding: binding, pendingSubmission: pending };
}

// A broken record is neither repaired nor removed: every reading fails until it is gone.
export function readCaseWorkspace(storage: TextStorage, key: string): CaseWorkspace {
  const text = storage.getItem(key);
  return text === null ? EMPTY_WORKSPACE : parseCaseWorkspace(text);
}

export function savedExecutionBinding(workspace: CaseWorkspace): CaseExecutionBinding | null {
  return workspace.activeCaseExecutionBinding ?? workspace.pendingSubmission?.executionBinding ?? null;
}

// The catalogue version may move on under a running case; it is not compared.
export function sameExecutionBinding(a: CaseSelection, b: CaseSelection): boolean {
  return a.connectorKind === b.connectorKind && a.requestedModelIdentifier === b.requestedModelIdentifier && a.modelAssurance === b.modelAssurance;
}

export function removeCaseWorkspace(storage: TextStorage, key: string): void {
  storage.removeItem(key);
}

export function savedSelectionCode(binding: CaseExecutionBinding): string {
  return `SAVED_CASE_REQUIRES_${binding.connectorKind.toUpperCase()}_${binding.requestedModelIdentifier.toUpperCase().replaceAll("-", "_")}`;
}

// The saved binding, or none when any selection may be used; a selection that differs
// from the saved binding is refused.
export function requireSavedSelection(storage: TextStorage, key: string | null, selection: CaseSelection): CaseExecutionBinding | null {
  if (key === null) throw new Error("CASE_WORKSPACE_UNAVAILABLE");
  const binding = savedExecutionBinding(readCaseWorkspace(storage, key));
  if (binding === null) return null;
  const chosen = { ...selection, modelAssurance: selection.modelAssurance ?? binding.modelAssurance };
  if (!sameExecutionBinding(binding, chosen)) throw new Error(savedSelectionCode(binding));
  return binding;
}

// The connector form as the restore needs it: selecting a kind adapts the form and
// refills its model list.
export interface ConnectorFormPreset {
  kindOptions(): string[];
  selectKind(kind: string): void;
  modelOptions(): string[];
  selectModel(model: string): void;
}

// Presets the connector form from the saved binding; the text to show, or none when
// nothing is saved.
export function restoreSavedSelection(storage: TextStorage, key: string | null, form: ConnectorFormPreset): string | null {
  if (key === null) throw new Error("CASE_WORKSPACE_UNAVAILABLE");
  const binding = savedExecutionBinding(readCaseWorkspace(storage, key));
  if (binding === null) return null;
  if (binding.connectorKind === "fake_local") invalid();
  if (!form.kindOptions().includes(binding.connectorKind)) throw new Error("CASE_CONNECTOR_UNAVAILABLE");
  form.selectKind(binding.connectorKind);
  if (!form.modelOptions().includes(binding.requestedModelIdentifier)) throw new Error("CASE_MODEL_UNAVAILABLE");
  form.selectModel(binding.requestedModelIdentifier);
  return `Your saved case will resume with ${binding.connectorKind.replaceAll("_", " ")} · ${binding.requestedModelIdentifier}.`;
}
