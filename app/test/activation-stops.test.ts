// A stop asked for while an activation that resumes the stored case waits for the
// service: a revoke the user declines ends no activation, so the stored case is shown
// and stays the active case; an accepted revoke and a sign-out leave it unopened.
import { element, nativeCommands } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { ACTIVE_CASE_SUFFIX } from "../src/cases/flow";
import { caseWorkspaceKey } from "../src/controller/status";
import { caseRecord } from "./fixtures/cases";
import { ACTIVE, AUTH, ORIGIN } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import { choose, connectWorld, sessionAnswer, visibleScreen } from "./connect-world";

const ACTIVE_KEY = `${caseWorkspaceKey(ORIGIN, AUTH, IDS.user)}:agentic-memo-max-owner-v2${ACTIVE_CASE_SUFFIX}`;
const OPEN = /^\/v1\/execution-sessions$/;
const CASE_READ = /^\/v3\/vat-research-cases\//;
const resumed = { ...ACTIVE, modelAssurance: "reference", catalogueVersion: "norva-model-catalogue-1.3" } as const;

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 500 && !check(); i++) await tick();
}

test("a stop asked for while the activation's session open or case read is held", async () => {
  const shown = { screen: ["case-result"], status: "Confirm your enquiry" };
  const revoked = { screen: ["connector-panel"], status: "Signed in · device revoked" };
  const signedOut = { screen: ["sign-in-panel"], status: "Not connected" };
  const rows: {
    name: string;
    held: "open" | "case read";
    stop: "revoke declined" | "revoke accepted" | "sign-out";
    end: { screen: string[]; status: string };
    // Reads of the stored case; a read the stop cut short counts too.
    reads: number;
  }[] = [
    { name: "revoke declined while the session open is held", held: "open", stop: "revoke declined", end: shown, reads: 1 },
    { name: "revoke declined while the stored case is read", held: "case read", stop: "revoke declined", end: shown, reads: 2 },
    { name: "revoke accepted while the session open is held", held: "open", stop: "revoke accepted", end: revoked, reads: 0 },
    { name: "revoke accepted while the stored case is read", held: "case read", stop: "revoke accepted", end: revoked, reads: 1 },
    { name: "sign-out while the session open is held", held: "open", stop: "sign-out", end: signedOut, reads: 0 },
    { name: "sign-out while the stored case is read", held: "case read", stop: "sign-out", end: signedOut, reads: 1 },
  ];
  const questions: string[] = [];
  const confirmBefore = globalThis.confirm;
  try {
    for (const row of rows) {
      const { service, storage, controller, workers } = await connectWorld({ registration: { activeSession: resumed } });
      storage.setItem(ACTIVE_KEY, IDS.case);
      let release!: () => void;
      const hold = new Promise<void>((resolve) => (release = resolve));
      const held = row.held === "open" ? OPEN : CASE_READ;
      service
        .on("POST", OPEN, async (req) => {
          if (held === OPEN) await hold;
          return sessionAnswer(req.body.requested_model_identifier, IDS.session);
        })
        .on("GET", CASE_READ, async () => {
          if (held === CASE_READ) await hold;
          return { body: caseRecord() };
        })
        .on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => ({ body: {} }));
      nativeCommands.set("delete_device_credentials", () => null);
      questions.length = 0;
      globalThis.confirm = (question?: string) => (questions.push(question ?? ""), row.stop === "revoke accepted");

      choose("openai_api", null);
      const submitting = controller.connect.submit();
      await until(() => service.requests.some((r) => held.test(r.path)));
      assert.ok(service.requests.some((r) => held.test(r.path)), `${row.name}: the held request was sent`);
      element(row.stop === "sign-out" ? "sign-out-button" : "revoke-device-button").dispatch("click");
      release();
      await submitting;
      await until(() => element("connection-status").textContent === row.end.status);
      // Whatever the stop queued behind it has run.
      await controller.queue.run(async () => {});
      for (let i = 0; i < 5; i++) await tick();

      assert.deepEqual(visibleScreen(), row.end.screen, row.name);
      assert.equal(element("connection-status").textContent, row.end.status, row.name);
      assert.equal(service.requests.filter((r) => r.method === "GET" && CASE_READ.test(r.path)).length, row.reads, `${row.name}: case reads`);
      assert.equal(storage.getItem(ACTIVE_KEY), IDS.case, `${row.name}: still the active case`);
      assert.equal(element("alert").textContent, row.stop === "revoke accepted" ? "Device revoked and local device keys removed." : "", row.name);
      if (row.stop !== "sign-out") assert.equal(questions.length, 1, `${row.name}: asked once`);
      if (row.stop === "revoke declined") {
        assert.equal(controller.executionSession, IDS.session, `${row.name}: the session stays attached`);
        assert.equal(workers.calls.every((call) => !call.options.signal.aborted), true, `${row.name}: the workers run on`);
        assert.equal(element("return-to-enquiry-button").hidden, false, row.name);
        assert.equal(controller.cases.currentCase?.case_id, IDS.case, row.name);
      } else {
        assert.equal(controller.executionSession, null, row.name);
      }
      controller.workerAbort?.abort();
    }
  } finally {
    globalThis.confirm = confirmBefore;
  }
});
