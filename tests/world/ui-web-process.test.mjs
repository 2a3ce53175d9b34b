// The engine that runs the page (the window's web process) ends under a signed-in user,
// killed as a graphics driver's fault or the kernel's out-of-memory killer would, in
// the real window against the fakes. The page that listened for the window's close is
// gone with it: a close at once ends the program with 0. Left alone, the window loads
// the page again, whose start-up asks the service as after a restart; research goes on,
// the reply that the dead page was delivering is delivered from its record without a
// second provider request, and the close reaches the new page. A reply still on its way
// from the provider when the engine ends is waited for by the new page's Connect, then
// delivered once; a close during that wait lets the call finish, keeps the record, and
// the next start delivers it. An engine that ends
// again within a minute of that load is not started a third time: the window stays and
// a close ends the program.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe } from "node:test";

import { inWorld, world } from "./control.mjs";
import { typedChecksum } from "./service-crypto.mjs";
import { queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { until } from "./journey-window.mjs";
import { oneUserWindow, openSession, researchResumed, rowsInTurn } from "./research-steps.mjs";
import { closeThroughWindow, connectWithApiKey, pageState, signInThroughForm, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const COMPLETE = "POST /v3/model-turns/:task_id/complete";
// What the program says on standard error when it loads the page again, and when it
// does not.
const RELOADED = "the page is loaded again";
const NOT_RELOADED = "it is not loaded again";
// What the page's start-up asks the service for a signed-in user.
const STARTUP_REQUESTS = ["GET /v1/account/configuration", "GET /v1/account/status"];

// The page's state once it answers again and shows what `wanted` says: while the page
// is gone or loading, the driver's requests fail or wait.
async function pageBack(win, wanted, what) {
  return until(
    async () => {
      try {
        const now = await win.session.call("POST", "/execute/sync", { script: pageState, args: [] }, 5_000);
        return Object.entries(wanted).every(([k, v]) => now?.[k] === v) ? now : null;
      } catch {
        return null;
      }
    },
    what,
    { timeoutMs: 30_000, everyMs: 100 },
  );
}

// The service requests since `from` (ms), as "METHOD /path".
async function serviceRequestsSince(from) {
  return (await world.log("service")).filter((e) => e.at >= from && e.method !== "OPTIONS").map((e) => `${e.method} ${e.path}`);
}

const timesSaid = (win, text) => win.desktop.log().split(text).length - 1;

describe("the page's engine ends under the window", { skip, timeout: 600_000 }, () => {
  const w = oneUserWindow({ label: "web-process", organization: "Web Process Ltd", question: QUESTION });
  // Each row goes on with the stored sign-in the one before left.
  const row = rowsInTurn({ timeout: 240_000 });

  row("a close right after the engine ends ends the program with 0", async () => {
    await w.open();
    await signInThroughForm(w.win.desktop, w.user);
    // The page listens for the close: the window's close goes to it while it lives.
    await w.win.killWebProcess();
    // The close comes once the program has seen the engine end, as a user's does.
    await w.win.driverLostPage();
    await w.win.desktop.requestClose();
    assert.equal(await w.win.desktop.waitForExit(10_000), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("the page comes back as after a restart; research goes on and nothing is sent twice", async () => {
    await w.connected();
    // A research turn whose reply is on its way to the service, held there, when the
    // engine ends.
    const session = await openSession(w.user.id);
    await world.script("service", COMPLETE, { hold: "dead-page-delivery", status: 503, json: { error_code: "held_by_the_test" } });
    const marker = crypto.randomUUID();
    const binding = sessionBinding({ userId: w.user.id, ...session });
    const { taskId } = await queueResearchTurn(binding, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`);
    await until(
      async () => (await world.log("service")).some((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/complete`),
      "the turn's reply on its way to the service",
    );
    const providerCalls = async () =>
      (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`)).length;
    assert.equal(await providerCalls(), 1, "the provider asked once");

    const killedAt = Date.now();
    await w.win.killWebProcess();
    await w.win.reattach();
    const back = await pageBack(w.win, { startup: "done", screen: "connector-panel" }, "the page loaded again");
    assert.equal(back.status, "Signed in");
    const asked = await serviceRequestsSince(killedAt);
    for (const request of STARTUP_REQUESTS) assert.ok(asked.includes(request), `the start-up asked ${request}: ${asked.join(", ")}`);
    assert.equal(timesSaid(w.win, RELOADED), 1, w.win.desktop.log());
    await w.win.shot("page-loaded-again");
    // The request the dead page left waiting is answered into the void.
    await world.release("service", "dead-page-delivery");

    // Connect with the stored key: the reply is delivered from its record.
    await connectWithApiKey(w.win, { apiKey: null });
    await researchResumed(w.win, w.user.id, "Connect after the page came back");
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the turn's reply delivered");
    // The dead page's completion (held, then answered into the void) and the new
    // page's, from the record.
    const completions = (await world.log("service")).filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/complete`);
    assert.deepEqual(completions.map((e) => e.status), [503, 200]);
    assert.equal(await providerCalls(), 1, "no second provider request");

    // The new page takes the close as a page does: it shuts research down, then ends
    // the program.
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.dispose();
    w.win = null;
  });

  // A research turn whose provider call is under way, held at the provider as `gate`,
  // when the engine ends: the call goes on in the program while the page loads again.
  // With `end` "program" the whole program is killed instead and started again.
  // From then on the page keeps every text its alert line shows.
  async function callUnderWayWhenThePageEnds(gate, { end = "page" } = {}) {
    await w.connected();
    const session = await openSession(w.user.id);
    const marker = crypto.randomUUID();
    const providerReply = {
      id: `resp_${marker.replaceAll("-", "")}`,
      object: "response",
      created_at: Math.floor(Date.now() / 1000),
      status: "completed",
      model: "gpt-5.6-sol",
      output: [{ type: "message", id: "msg_call_under_way", status: "completed", role: "assistant", content: [{ type: "output_text", text: `the answer under way [${marker}]`, annotations: [] }] }],
      usage: { input_tokens: 12, output_tokens: 7, total_tokens: 19 },
    };
    await world.script("provider", "POST /v1/responses", { hold: gate, json: providerReply });
    const binding = sessionBinding({ userId: w.user.id, ...session });
    const { taskId } = await queueResearchTurn(binding, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`);
    const providerCalls = async () =>
      (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`)).length;
    await until(async () => (await providerCalls()) === 1, "the turn at the provider");

    if (end === "page") {
      await w.win.killWebProcess();
      await w.win.reattach();
      await pageBack(w.win, { startup: "done", screen: "connector-panel" }, "the page loaded again");
    } else {
      // The whole program ends: the call ends with it, its reply never recorded.
      await w.win.kill();
      await w.win.dispose();
      await w.open();
      await waitForState(w.win.desktop, { startup: "done", screen: "connector-panel" });
    }
    await w.win.execute(`
      const alert = document.getElementById("alert");
      window.__alerts = [];
      new MutationObserver(() => alert.textContent && window.__alerts.push(alert.textContent))
        .observe(alert, { childList: true, characterData: true, subtree: true });`);
    return { taskId, providerReply, providerCalls };
  }

  const WAITING = "The model is still answering a research turn";
  const turnRequests = async (taskId, action) =>
    (await world.log("service")).filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/${action}`);
  // The delivered turn: accepted once, under one idempotency key, with the checksum of
  // the reply the provider gave, never reported failed, and the provider asked once.
  async function deliveredOnce({ taskId, providerReply, providerCalls }) {
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the turn's reply delivered");
    assert.deepEqual(await turnRequests(taskId, "fail"), [], "the turn not reported failed");
    const completions = await turnRequests(taskId, "complete");
    assert.deepEqual(completions.map((e) => e.status), [200], "one completion, accepted");
    assert.equal(new Set(completions.map((e) => e.headers["idempotency-key"])).size, 1, "under one idempotency key");
    const delivered = (await world.serviceState()).completed.find((c) => c.task_id === taskId);
    assert.equal(typedChecksum(delivered.content), typedChecksum(providerReply), "the provider's reply delivered");
    assert.equal(await providerCalls(), 1, "the provider asked once");
  }
  const alertsSeen = () => w.win.execute("return window.__alerts");
  async function noBareCode() {
    const alerts = await alertsSeen();
    for (const text of alerts) assert.doesNotMatch(text, /\b(connector|credential|desktop_api)_[a-z_]+\b|^[A-Z][A-Z0-9_]+$/, `a bare code in the alert: ${text}`);
  }

  row("a page that comes back while its turn's provider call still runs waits for it, then delivers the reply once", async () => {
    const turn = await callUnderWayWhenThePageEnds("call-under-way");
    // Connect at once: the page waits for the call, saying so.
    await connectWithApiKey(w.win, { apiKey: null });
    await w.win.waitForText("#alert", WAITING);
    await w.win.shot("waiting-for-the-call-under-way");
    assert.deepEqual(await turnRequests(turn.taskId, "complete"), [], "nothing delivered before the reply");
    await world.release("provider", "call-under-way");

    await researchResumed(w.win, w.user.id, "Connect once the call under way had answered");
    await deliveredOnce(turn);
    await noBareCode();
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("a close while the page waits for the call under way ends once the call has answered; the next start delivers the reply", async () => {
    const turn = await callUnderWayWhenThePageEnds("call-under-way-at-close");
    await connectWithApiKey(w.win, { apiKey: null });
    await w.win.waitForText("#alert", WAITING);
    // The close ends the page's wait; as any close during a provider call, it lets the
    // call finish (its reply is recorded) and keeps the delivery record.
    await w.win.desktop.requestClose();
    await until(async () => (await alertsSeen()).at(-1) === "NORVA is finishing any active model task before closing.", "the close's words", { timeoutMs: 10_000 });
    await noBareCode();
    assert.equal(w.win.desktop.exitCode(), null, "the program runs on while the call is under way");
    await world.release("provider", "call-under-way-at-close");
    assert.equal(await w.win.desktop.waitForExit(15_000), 0);
    assert.deepEqual(await turnRequests(turn.taskId, "complete"), [], "nothing delivered at the close");
    assert.deepEqual(await turnRequests(turn.taskId, "fail"), [], "nothing reported at the close");
    await w.win.dispose();
    w.win = null;

    // The next start: Connect delivers the recorded reply from the journal.
    await w.open();
    await waitForState(w.win.desktop, { startup: "done", screen: "connector-panel" });
    await connectWithApiKey(w.win, { apiKey: null });
    await researchResumed(w.win, w.user.id, "Connect after the restart");
    await deliveredOnce(turn);
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("after the program itself ended during the call, the turn is reported failed and the page says why in words; connecting again goes on", async () => {
    const turn = await callUnderWayWhenThePageEnds("call-of-a-killed-program", { end: "program" });
    // The held request is answered into the void.
    await world.release("provider", "call-of-a-killed-program");
    await connectWithApiKey(w.win, { apiKey: null });
    await w.win.waitForText("#alert", "The model's answer to this research turn cannot be recovered");
    await w.win.shot("answer-lost-with-the-program");
    const failed = await turnRequests(turn.taskId, "fail");
    assert.equal(failed.length, 1, "the turn reported failed once");
    assert.equal(JSON.parse(failed[0].body).failure_code, "connector_provider_outcome_uncertain");
    assert.deepEqual(await turnRequests(turn.taskId, "complete"), [], "nothing delivered");
    assert.equal(await turn.providerCalls(), 1, "the provider not asked again");
    await noBareCode();
    // The record is gone with the report: the next Connect goes on to research.
    await connectWithApiKey(w.win, { apiKey: null });
    await researchResumed(w.win, w.user.id, "Connect after the lost answer");
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("an engine that ends again within a minute of the new load is not started again; a close ends the program", async () => {
    await w.open();
    await w.win.killWebProcess();
    await w.win.reattach();
    await pageBack(w.win, { startup: "done", screen: "connector-panel" }, "the page loaded again");
    const secondAt = Date.now();
    await w.win.killWebProcess();
    await w.win.driverLostPage();
    await until(() => timesSaid(w.win, NOT_RELOADED) === 1, "the program to give the page up", { timeoutMs: 10_000, everyMs: 50 });
    assert.equal(timesSaid(w.win, RELOADED), 1, w.win.desktop.log());
    assert.deepEqual(w.win.webProcessPids(), [], "no third web process");
    await w.win.desktop.requestClose();
    assert.equal(await w.win.desktop.waitForExit(10_000), 0);
    const asked = await serviceRequestsSince(secondAt);
    for (const request of STARTUP_REQUESTS) assert.ok(!asked.includes(request), `no third start-up: ${asked.join(", ")}`);
    await w.win.dispose();
    w.win = null;
  });
});
