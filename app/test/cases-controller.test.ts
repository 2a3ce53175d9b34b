// The case flow on the real controller: the saved selection on the connector form, the
// heading that worker events show, the settings entry locked while a case is open, and
// a reset that drops the case but keeps the stored active id.
import { element, FakeInput } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import type { AccountConfiguration } from "../src/account/types";
import { ACTIVE_CASE_SUFFIX } from "../src/cases/flow";
import { toCaseView } from "../src/cases/memo";
import { Controller } from "../src/controller/controller";
import { controllerServices } from "../src/services";
import { caseRecord, completedCase, researchingCase } from "./fixtures/cases";
import { MapStorage } from "./fixtures/device";
import { IDS } from "./fixtures/turn";

const KEY = "norva-case-workspace-v2:https://api.norva.test:https://auth.norva.test:user-1:agentic-memo-max-owner-v2";

function controller(saved: Record<string, unknown> | null = null) {
  const storage = new MapStorage();
  if (saved) {
    storage.setItem(
      KEY,
      JSON.stringify({ schema_version: "norva-case-workspace-v2", active_case_id: IDS.case, active_case_execution_binding: saved, pending_submission: null }),
    );
  }
  const made = new Controller(controllerServices(storage), storage);
  made.caseWorkspaceKey = KEY;
  made.accountConfiguration = { max_owner_memo_enabled: true } as AccountConfiguration;
  return { made, storage };
}

// The connector form's two lists, as the connect flow fills them.
function connectorLists(kinds: string[], models: string[]) {
  const form = element("connector-form");
  const kind = form.elements.namedItem("connectorKind") as FakeInput & { options?: { value: string }[] };
  const model = form.elements.namedItem("requestedModelIdentifier") as FakeInput & { options?: { value: string }[] };
  kind.options = kinds.map((value) => ({ value }));
  model.options = models.map((value) => ({ value }));
  return { kind, model };
}

test("the saved selection presets the connector form and refuses another", async () => {
  const binding = { connector_kind: "codex_subscription", requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference", catalogue_version: "c1" };
  const { made } = controller(binding);
  const prepared: string[] = [];
  made.prepareConnectorForm = (kind) => void prepared.push(kind);
  const { kind, model } = connectorLists(["codex_subscription", "openai_api"], ["gpt-5.6-sol"]);
  await made.restoreSavedSelection();
  assert.deepEqual([kind.value, model.value, prepared], ["codex_subscription", "gpt-5.6-sol", ["codex_subscription"]]);
  assert.equal(element("alert").textContent, "Your saved case will resume with codex subscription · gpt-5.6-sol.");
  assert.throws(() => made.requireSavedSelection({ connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", modelAssurance: "reference" }), /^Error: SAVED_CASE_REQUIRES_CODEX_SUBSCRIPTION_GPT_5.6_SOL$/);
});

test("worker events show the case's heading; the settings entry waits for an open case", () => {
  const rows: { name: string; record: ReturnType<typeof caseRecord> | null; withView: boolean; status: string; locked: boolean }[] = [
    { name: "no case", record: null, withView: false, status: "Processing your enquiry", locked: false },
    { name: "intake", record: caseRecord(), withView: true, status: "Confirm your enquiry", locked: true },
    { name: "research", record: researchingCase({ status: "queued" }), withView: true, status: "Your enquiry is waiting to be processed", locked: true },
    { name: "research without a view", record: researchingCase(), withView: false, status: "Processing your enquiry", locked: false },
    { name: "finished", record: completedCase(), withView: true, status: "Your memorandum is ready", locked: false },
  ];
  for (const row of rows) {
    const { made } = controller();
    made.executionSession = IDS.session;
    made.cases.currentCase = row.record;
    made.cases.currentView = row.record && row.withView ? toCaseView(row.record) : null;
    made.handleWorkerEvent({ type: "claimed", taskId: IDS.task });
    assert.equal(element("connection-status").textContent, row.status, row.name);
    assert.equal(element("manage-connection-button").disabled, row.locked, row.name);
  }
});

test("a reset of the signed-in state drops the case from the page but keeps its stored id", () => {
  const { made, storage } = controller();
  storage.setItem(KEY + ACTIVE_CASE_SUFFIX, IDS.case);
  made.cases.currentCase = researchingCase();
  made.cases.currentView = toCaseView(researchingCase());
  made.cases.questionText = "Is it exempt?";
  const generation = made.stops.followGeneration;
  made.resetSignedInState();
  assert.deepEqual([made.cases.currentCase, made.cases.currentView, made.cases.questionText], [null, null, null]);
  assert.ok(made.stops.followGeneration > generation, "a running follow ends");
  assert.equal(storage.getItem(KEY + ACTIVE_CASE_SUFFIX), IDS.case);
});
