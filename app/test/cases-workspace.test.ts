// The case workspace record: reading, the saved binding, the selection it requires and
// the preset of the connector form.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  type CaseSelection,
  readCaseWorkspace,
  requireSavedSelection,
  restoreSavedSelection,
  type ConnectorFormPreset,
} from "../src/cases/workspace";
import { MapStorage } from "./fixtures/device";

const KEY = "norva-case-workspace-v2:https://api.norva.test:https://auth.norva.test:user-1:agentic-memo-max-owner-v2";
const CASE_ID = "7d3f0c1e-5b2a-4c8e-9f10-2a3b4c5d6e7f";

const binding = (extra: Record<string, unknown> = {}) => ({
  connector_kind: "openai_api",
  requested_model_identifier: "gpt-5.6-sol",
  model_assurance: "reference",
  catalogue_version: "catalogue-2026-11",
  ...extra,
});
const pending = (extra: Record<string, unknown> = {}) => ({
  idempotency_key: "agentic-case-1234",
  question_sha256: "a".repeat(64),
  started_at_unix_ms: 1_700_000_000_000,
  execution_binding: binding(),
  ...extra,
});
const record = (extra: Record<string, unknown> = {}) => ({
  schema_version: "norva-case-workspace-v2",
  active_case_id: CASE_ID,
  active_case_execution_binding: binding(),
  pending_submission: null,
  ...extra,
});

function stored(value: unknown): MapStorage {
  const storage = new MapStorage();
  if (value !== undefined) storage.setItem(KEY, typeof value === "string" ? value : JSON.stringify(value));
  return storage;
}

function outcome(run: () => unknown): unknown {
  try {
    return run();
  } catch (error) {
    return (error as Error).message;
  }
}

const SOL = { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", modelAssurance: "reference" };

test("the workspace table: record, saved binding and the selection it accepts", () => {
  const savedSol = { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", modelAssurance: "reference", catalogueVersion: "catalogue-2026-11" };
  const refused = "SAVED_CASE_REQUIRES_OPENAI_API_GPT_5.6_SOL";
  const rows: { name: string; value: unknown; selection?: CaseSelection; result: unknown }[] = [
    { name: "no entry: any selection", value: undefined, selection: { connectorKind: "codex_subscription", requestedModelIdentifier: "x" }, result: null },
    { name: "empty workspace", value: record({ active_case_id: null, active_case_execution_binding: null }), result: null },
    { name: "active case, same selection", value: record(), result: savedSol },
    {
      name: "only the catalogue version differs",
      value: record({ active_case_execution_binding: binding({ catalogue_version: "catalogue-2027-01" }) }),
      result: { ...savedSol, catalogueVersion: "catalogue-2027-01" },
    },
    { name: "assurance left to the binding", value: record(), selection: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol" }, result: savedSol },
    { name: "another model", value: record(), selection: { ...SOL, requestedModelIdentifier: "gpt-5.6-astra" }, result: refused },
    { name: "another kind", value: record(), selection: { ...SOL, connectorKind: "codex_subscription" }, result: refused },
    { name: "another assurance", value: record(), selection: { ...SOL, modelAssurance: "experimental" }, result: refused },
    {
      name: "pending submission's binding",
      value: record({ active_case_id: null, active_case_execution_binding: null, pending_submission: pending({ execution_binding: binding({ connector_kind: "codex_subscription" }) }) }),
      result: "SAVED_CASE_REQUIRES_CODEX_SUBSCRIPTION_GPT_5.6_SOL",
    },
    { name: "upper-case UUID", value: record({ active_case_id: CASE_ID.toUpperCase() }), result: savedSol },
    { name: "not JSON", value: "{", result: "CASE_WORKSPACE_INVALID" },
    { name: "an array", value: [], result: "CASE_WORKSPACE_INVALID" },
    { name: "extra key", value: record({ extra: 1 }), result: "CASE_WORKSPACE_INVALID" },
    { name: "missing key", value: (({ pending_submission, ...rest }) => rest)(record()), result: "CASE_WORKSPACE_INVALID" },
    { name: "other schema", value: record({ schema_version: "norva-case-workspace-v1" }), result: "CASE_WORKSPACE_INVALID" },
    { name: "active case and pending submission", value: record({ pending_submission: pending() }), result: "CASE_WORKSPACE_INVALID" },
    { name: "active case without binding", value: record({ active_case_execution_binding: null }), result: "CASE_WORKSPACE_INVALID" },
    { name: "binding without active case", value: record({ active_case_id: null }), result: "CASE_WORKSPACE_INVALID" },
    { name: "UUID of version 6", value: record({ active_case_id: "7d3f0c1e-5b2a-6c8e-9f10-2a3b4c5d6e7f" }), result: "CASE_WORKSPACE_INVALID" },
    { name: "UUID with variant c", value: record({ active_case_id: "7d3f0c1e-5b2a-4c8e-cf10-2a3b4c5d6e7f" }), result: "CASE_WORKSPACE_INVALID" },
    { name: "unknown kind", value: record({ active_case_execution_binding: binding({ connector_kind: "local" }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "model with a space", value: record({ active_case_execution_binding: binding({ requested_model_identifier: "gpt 5" }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "model of 201 characters", value: record({ active_case_execution_binding: binding({ requested_model_identifier: "m".repeat(201) }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "unknown assurance", value: record({ active_case_execution_binding: binding({ model_assurance: "qualified" }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "catalogue version with a control character", value: record({ active_case_execution_binding: binding({ catalogue_version: "v\u007f" }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "empty catalogue version", value: record({ active_case_execution_binding: binding({ catalogue_version: "" }) }), result: "CASE_WORKSPACE_INVALID" },
    { name: "binding with an extra key", value: record({ active_case_execution_binding: binding({ extra: true }) }), result: "CASE_WORKSPACE_INVALID" },
  ];
  const pendingRows: [string, Record<string, unknown>, boolean][] = [
    ["started at -1", { started_at_unix_ms: -1 }, false],
    ["started at 1.5", { started_at_unix_ms: 1.5 }, false],
    ["started as text", { started_at_unix_ms: "1" }, false],
    ["started past the safe integers", { started_at_unix_ms: 9_007_199_254_740_992 }, false],
    ["started at the last safe integer", { started_at_unix_ms: 9_007_199_254_740_991 }, true],
    ["started at 0", { started_at_unix_ms: 0 }, true],
    ["key of 7 characters", { idempotency_key: "1234567" }, false],
    ["key of 200 astral characters", { idempotency_key: "😀".repeat(200) }, true],
    ["key with a tab", { idempotency_key: "agentic\tcase" }, false],
    ["upper-case checksum", { question_sha256: "A".repeat(64) }, false],
    ["pending binding broken", { execution_binding: binding({ model_assurance: null }) }, false],
  ];
  for (const [name, extra, valid] of pendingRows) {
    rows.push({
      name,
      value: record({ active_case_id: null, active_case_execution_binding: null, pending_submission: pending(extra) }),
      result: valid ? savedSol : "CASE_WORKSPACE_INVALID",
    });
  }
  for (const row of rows) {
    const storage = stored(row.value);
    assert.deepEqual(outcome(() => requireSavedSelection(storage, KEY, row.selection ?? SOL)), row.result, row.name);
    // A broken record stays as it was: every later reading fails the same way.
    if (row.result === "CASE_WORKSPACE_INVALID") assert.equal(outcome(() => readCaseWorkspace(storage, KEY)), "CASE_WORKSPACE_INVALID", row.name);
  }
});

test("asking for the saved selection without a workspace key fails", () => {
  assert.equal(outcome(() => requireSavedSelection(new MapStorage(), null, SOL)), "CASE_WORKSPACE_UNAVAILABLE");
});

// A connector form with the given options; selecting a kind refills the models.
function form(kinds: string[], modelsByKind: Record<string, string[]>) {
  const log: string[] = [];
  let kind = "";
  const preset: ConnectorFormPreset = {
    kindOptions: () => kinds,
    selectKind: (value) => {
      kind = value;
      log.push(`kind ${value}`);
    },
    modelOptions: () => modelsByKind[kind] ?? [],
    selectModel: (value) => void log.push(`model ${value}`),
  };
  return { preset, log };
}

test("restoring the saved selection presets the connector form", () => {
  const kinds = ["codex_subscription", "openai_api"];
  const models = { openai_api: ["gpt-5.6-sol", "gpt-5.6-astra"], codex_subscription: ["gpt-5.6-sol"] };
  const rows: { name: string; value: unknown; kinds?: string[]; models?: Record<string, string[]>; result: unknown; log: string[] }[] = [
    { name: "nothing saved", value: undefined, result: null, log: [] },
    {
      name: "saved API case",
      value: record(),
      result: "Your saved case will resume with openai api · gpt-5.6-sol.",
      log: ["kind openai_api", "model gpt-5.6-sol"],
    },
    { name: "fake local kind", value: record({ active_case_execution_binding: binding({ connector_kind: "fake_local" }) }), result: "CASE_WORKSPACE_INVALID", log: [] },
    { name: "kind not offered", value: record(), kinds: ["codex_subscription"], result: "CASE_CONNECTOR_UNAVAILABLE", log: [] },
    { name: "model not offered", value: record(), models: { openai_api: ["gpt-5.6-astra"] }, result: "CASE_MODEL_UNAVAILABLE", log: ["kind openai_api"] },
    { name: "broken record", value: record({ extra: 1 }), result: "CASE_WORKSPACE_INVALID", log: [] },
  ];
  for (const row of rows) {
    const { preset, log } = form(row.kinds ?? kinds, row.models ?? models);
    assert.equal(outcome(() => restoreSavedSelection(stored(row.value), KEY, preset)), row.result, row.name);
    assert.deepEqual(log, row.log, row.name);
  }
});
