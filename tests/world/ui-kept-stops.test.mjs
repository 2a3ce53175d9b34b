// No stop waits for the delivery of a claimed turn's result, in the real window against
// the fakes, one user going through the rows in turn. In each row the provider has
// answered a research turn and the service refuses every completion with 503 (an outage
// of the completions only) while the window tries again and again to report it. A
// sign-out reaches the sign-in screen within 30 s and a close ends the program within
// 20 s with exit code 0, asking the service nothing, also while a Connect tries to
// deliver the result: both leave the result kept with its session, and the sign-out
// says until when. Signed in again while the outage lasts, "Remove stored OpenAI API
// key" goes through and says the same, also while a Connect tries to deliver the result:
// the removal stops that Connect and is done within a few seconds; a Connect with a new
// API key, which tries to
// deliver the result until its deadline, stops then, saying the result is kept until
// the service can be reached, and leaves the key typed. Once the outage is over, the
// next Connect (with the stored key after signing in again or after a restart, or with
// a typed key) delivers the result under the session it was claimed with: the provider
// asked once, the completion accepted under the idempotency key of the refused ones. A
// Connect with a typed key then stores it and researches under a new session. The time
// from each sign-out, close, removal and Connect to its end is printed.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe } from "node:test";

import { inWorld, world } from "./control.mjs";
import { queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { until } from "./journey-window.mjs";
import { assertKeptUntil, GRACE_MS, recordDeadline } from "./kept-steps.mjs";
import { oneUserWindow, openSession, researchResumed as researchResumedAt, rowsInTurn } from "./research-steps.mjs";
import { typedChecksum } from "./service-crypto.mjs";
import { connectWithApiKey, settingsEntry, signInThroughForm, state, storedDeliveries, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const COMPLETE = "POST /v3/model-turns/:task_id/complete";
const NEW_KEY = "sk-world-second-key";
const CONNECT_BUTTON = "Connect OpenAI API →";

// The texts that name the time until which a result is kept ("HH:MM on YYYY-MM-DD").
const KEPT = "The result of a claimed research turn is kept on this computer until";
const keptText = {
  signOut: (at) => `Signed out. ${KEPT} ${at}, with its research session: connecting again delivers it.`,
  removal: (at) => `Stored OpenAI API key removed. ${KEPT} ${at}, with its research session: connecting again delivers it.`,
};
// A Connect tries to deliver until the record's deadline; a result still kept then is
// kept only because the service could not be asked, and is named so.
const KEPT_PAST_SWITCH_TEXT =
  "The result of a claimed research turn is kept on this computer until the service can be reached (its time for delivery has passed) and is delivered under its own research session first: connect again to deliver it or let it go.";

const ofTask = (log, taskId, action) => log.filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/${action}`);

function report(name, started) {
  const ms = Date.now() - started;
  process.stdout.write(`# ${name}: ${(ms / 1000).toFixed(2)} s from the request\n`);
  return ms;
}

describe("no stop waits for the delivery of a claimed turn's result", { skip, timeout: 900_000 }, () => {
  const w = oneUserWindow({ label: "kept-stops", organization: "Kept Stops Ltd", question: QUESTION });
  const connected = () => w.connected();

  const researchResumed = (what) => researchResumedAt(w.win, w.user.id, what);
  const providerCalls = async (marker) =>
    (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`));
  const sessionRevoked = async (session) =>
    (await world.serviceState()).sessions.find((s) => s.execution_session_id === session.executionSessionId).revoked;

  async function recordKept(session) {
    const { records } = await storedDeliveries(w.win.desktop);
    return Object.keys(records).some((k) => k.endsWith(`:customer-delivery:${session.executionSessionId}`));
  }

  // A research turn of `session` for the service to hand out; gives what the checks need.
  async function queueTurn(session, marker, expiresAt = Date.now() + 600_000) {
    const binding = sessionBinding({ userId: w.user.id, ...session });
    const { taskId, turn, claim } = await queueResearchTurn(binding, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`, {
      expires_at: new Date(expiresAt).toISOString(),
    });
    return { marker, session, taskId, turn, expiresAt, timeoutSeconds: claim.timeout_seconds };
  }

  // From now until `endOutage`, the service answers every completion 503. A turn of the
  // session now open is answered by the provider, and its completion refused at least
  // once: the window holds the reply and keeps trying to report it. The record's deadline
  // is the claim's own (about 390 s after it), or `keptForMs` after the queueing.
  async function heldTurn(marker, { keptForMs = null } = {}) {
    const session = await openSession(w.user.id);
    await world.script("service", COMPLETE, { status: 503, json: { error_code: "SERVICE_UNAVAILABLE" }, repeat: true });
    const queued = await queueTurn(session, marker, keptForMs === null ? undefined : Date.now() + keptForMs - GRACE_MS);
    await until(
      async () => ofTask(await world.log("service"), queued.taskId, "complete").some((e) => e.status === 503 && e.answeredAt),
      `${marker}: a completion refused`,
      { timeoutMs: 60_000 },
    );
    return { ...queued, deadline: recordDeadline(await world.log("service"), queued) };
  }

  const endOutage = () => world.unscript("service", COMPLETE);

  // The held result went out once, after the outage: the provider asked once for the
  // turn, its completions refused until one was accepted, every one under the same
  // idempotency key, no failure reported; the turn retired with the delivered reply's
  // checksum and the record cleared. Gives the accepted completion.
  async function deliveredOnce(held, what) {
    const log = await world.log("service");
    const completions = ofTask(log, held.taskId, "complete");
    const statuses = completions.map((e) => e.status);
    assert.ok(statuses.length >= 2 && statuses.slice(0, -1).every((s) => s === 503) && statuses.at(-1) === 200, `${what}: the completions answered ${statuses}`);
    assert.deepEqual([...new Set(completions.map((e) => e.headers["idempotency-key"]))].length, 1, `${what}: one idempotency key for every completion`);
    assert.deepEqual(ofTask(log, held.taskId, "fail"), [], `${what}: no failure reported`);
    assert.equal((await providerCalls(held.marker)).length, 1, `${what}: one provider request for the turn`);
    const retired = await w.win.desktop.invoke("customer_turn_retirement", { kind: "openai_api", turn: held.turn });
    assert.equal(retired.ok, true, JSON.stringify(retired));
    const accepted = completions.at(-1);
    assert.equal(retired.value?.response_checksum_sha256, typedChecksum(JSON.parse(accepted.body).content), `${what}: retired with the reply's checksum`);
    assert.equal(await recordKept(held.session), false, `${what}: the record cleared`);
    return accepted;
  }

  // "Sign out" during the outage: the sign-in screen within 30 s, the result kept with
  // its session, the session not closed at the service.
  async function signOutKeeping(held, what) {
    const started = Date.now();
    await settingsEntry(w.win.desktop, "sign-out-button");
    const out = await waitForState(w.win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 30_000);
    assert.ok(report(what, started) < 30_000, `${what}: the sign-in screen within 30 s`);
    assertKeptUntil(out.alert, keptText.signOut, held.deadline, what);
    assert.equal(await recordKept(held.session), true, `${what}: the record kept`);
    assert.equal(await sessionRevoked(held.session), false, `${what}: the session kept at the service`);
  }

  // Waits until the Connect clicked last has ended with something said: its button enabled
  // again, the alert not empty. Gives the page's state.
  async function connectSettled(timeoutMs) {
    await w.win.waitFor(
      `return !document.getElementById("connect-account-button").disabled && document.getElementById("alert").textContent !== ""`,
      "the Connect to end",
      { timeoutMs },
    );
    return state(w.win.desktop);
  }

  // The service's requests from index `from` on that close or open an execution session.
  const sessionRequests = async (from) =>
    (await world.log("service")).slice(from).filter((e) => e.method === "POST" && e.path.startsWith("/v1/execution-sessions"));

  // After a Connect with a typed key that delivered the held result: it went out before
  // its session was closed and a new one opened; research goes on under the new session
  // of the same device. Gives the new session.
  async function deliveredThenSwitched(held, from, what) {
    const session = await researchResumed(what);
    assert.equal(session.deviceId, held.session.deviceId, `${what}: the same device`);
    assert.notEqual(session.executionSessionId, held.session.executionSessionId, `${what}: a new session`);
    const accepted = await deliveredOnce(held, what);
    const requests = await sessionRequests(from);
    assert.deepEqual(
      requests.map((e) => [e.path, e.status]),
      [
        [`/v1/execution-sessions/${held.session.executionSessionId}/revoke`, 200],
        ["/v1/execution-sessions", 200],
      ],
      `${what}: the held result's session closed, then one opened`,
    );
    assert.ok(accepted.answeredAt <= requests[0].at, `${what}: the result delivered before its session was closed`);
    return session;
  }

  // Signed out during the outage and in again, a Connect with the stored key delivers
  // the held result: a completion of its refused, and it tries on. Gives the held turn.
  async function connectRetrying(marker) {
    const held = await heldTurn(marker);
    await signOutKeeping(held, "sign-out during the outage");
    await signInThroughForm(w.win.desktop, w.user);
    const answered = async () => ofTask(await world.log("service"), held.taskId, "complete").filter((e) => e.answeredAt).length;
    const refusedBefore = await answered();
    await connectWithApiKey(w.win, { apiKey: null });
    await until(async () => (await answered()) > refusedBefore, "the Connect's completion refused", { timeoutMs: 30_000 });
    assert.equal(await w.win.execute(`return document.getElementById("connect-account-button").disabled`), true, "the Connect still under way");
    return held;
  }

  // "Remove stored OpenAI API key" during the outage goes through: the connector screen,
  // the result kept with its session and said so with its time, the session not closed
  // at the service, the form usable. Gives the time from the click, in ms.
  async function removedKeeping(held, what) {
    await w.win.execute("window.confirm = () => true; document.getElementById('connection-settings').open = true;");
    const started = Date.now();
    await w.win.click("#remove-api-key-button");
    const removed = await waitForState(w.win.desktop, { alert: (a) => a.startsWith("Stored OpenAI API key removed.") }, 30_000);
    const ms = report(what, started);
    assert.deepEqual([removed.screen, removed.status], ["connector-panel", "Signed in · connector required"], what);
    assertKeptUntil(removed.alert, keptText.removal, held.deadline, what);
    assert.equal(await w.win.execute(`return document.getElementById("connect-account-button").disabled`), false, `${what}: the form usable`);
    assert.equal(await recordKept(held.session), true, `${what}: the record kept`);
    assert.equal(await sessionRevoked(held.session), false, `${what}: the session kept at the service`);
    return ms;
  }

  // A close of the window ends the program within 20 s with exit code 0.
  async function closedWithin20s(what) {
    const started = Date.now();
    await w.win.desktop.requestClose();
    assert.equal(await w.win.desktop.waitForExit(20_000), 0, `${what}: the exit code`);
    assert.ok(report(what, started) < 20_000, `${what}: the program ended within 20 s`);
    await w.win.desktop.close();
  }

  // Once the outage is over, the window started again, with its stored sign-in, resumes
  // the held result's session with a Connect and delivers the result once.
  async function deliveredAfterRestart(held) {
    await endOutage();
    await w.open();
    await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
    assert.equal(await recordKept(held.session), true, "the record kept over the restart");
    await connectWithApiKey(w.win, { apiKey: null });
    assert.deepEqual(await researchResumed("Connect after the restart"), held.session, "the same session resumed");
    await deliveredOnce(held, "Connect after the restart");
  }

  const rows = [
    {
      name: "Sign out during the outage reaches the sign-in screen within 30 s, keeping the result; after it, signed in again, Connect delivers it once",
      run: async () => {
        const held = await heldTurn("sign-out");
        await signOutKeeping(held, "sign-out during the outage");

        await endOutage();
        await signInThroughForm(w.win.desktop, w.user);
        await connectWithApiKey(w.win, { apiKey: null });
        assert.deepEqual(await researchResumed("Connect after the outage"), held.session, "the same session resumed");
        await deliveredOnce(held, "Connect after the outage");
      },
    },
    {
      name: "a close during the outage ends the program within 20 s with code 0, asking nothing; after it, restarted, Connect delivers the result once",
      run: async () => {
        const held = await heldTurn("close");
        const from = (await world.log("service")).length;
        await closedWithin20s("close during the outage");
        const since = (await world.log("service")).slice(from);
        assert.deepEqual(ofTask(since, held.taskId, "delivery-status"), [], "the close asked nothing of the delivery");
        assert.equal(await sessionRevoked(held.session), false, "the session kept at the service");

        await deliveredAfterRestart(held);
      },
    },
    {
      name: "a close while a Connect retries the kept result's delivery during the outage ends the program within 20 s; after it, restarted, Connect delivers the result once",
      run: async () => {
        const held = await connectRetrying("close during a Connect");
        await closedWithin20s("close during a Connect's delivery");

        await deliveredAfterRestart(held);
      },
    },
    {
      name: "signed out during the outage and in again, a Connect with a new API key stops while it lasts, the key left typed; after it, the same Connect delivers the result under its session first, then researches under a new session with the new key",
      run: async () => {
        // A Connect tries to deliver until the record's deadline: it comes soon here.
        const held = await heldTurn("new key", { keptForMs: 30_000 });
        await signOutKeeping(held, "sign-out during the outage");
        await signInThroughForm(w.win.desktop, w.user);

        let from = (await world.log("service")).length;
        const started = Date.now();
        await connectWithApiKey(w.win, { apiKey: NEW_KEY });
        const stopped = await connectSettled(Math.max(0, held.deadline.latest - Date.now()) + 60_000);
        report("Connect with a new key during the outage", started);
        assert.equal(stopped.screen, "connector-panel");
        assert.equal(stopped.alert, KEPT_PAST_SWITCH_TEXT, "Connect during the outage");
        assert.ok(Date.now() >= held.deadline.earliest, "the Connect tried until the deadline");
        assert.equal(await w.win.execute(`return document.querySelector("#connector-form input[name=apiKey]").value`), NEW_KEY, "the key left typed");
        assert.deepEqual(await sessionRequests(from), [], "Connect during the outage: no session closed or opened");
        assert.equal(await recordKept(held.session), true, "Connect during the outage: the record kept");

        await endOutage();
        from = (await world.log("service")).length;
        await w.win.clickButton(CONNECT_BUTTON, "#connector-form");
        const session = await deliveredThenSwitched(held, from, "Connect after the outage");

        // Research goes on with the new key: a turn of the new session answered and delivered.
        const next = await queueTurn(session, "under the new key");
        await until(
          async () => ofTask(await world.log("service"), next.taskId, "complete").some((e) => e.status === 200 && e.answeredAt),
          "the new session's turn delivered",
        );
        const calls = await providerCalls(next.marker);
        assert.deepEqual(calls.map((e) => e.headers.authorization), [`Bearer ${NEW_KEY}`], "the new key used");
      },
    },
    {
      name: "signed out during the outage and in again, Remove stored OpenAI API key goes through, keeping the result; after it, a Connect with a typed key delivers it under its session first and resumes research",
      run: async () => {
        const held = await heldTurn("removal");
        await signOutKeeping(held, "sign-out during the outage");
        await signInThroughForm(w.win.desktop, w.user);

        const completions = async () => ofTask(await world.log("service"), held.taskId, "complete").length;
        const sent = await completions();
        await removedKeeping(held, "removal of the key during the outage");
        assert.equal(await completions(), sent, "the removal: no completion sent");

        await endOutage();
        const from = (await world.log("service")).length;
        await connectWithApiKey(w.win, { apiKey: "sk-world-third-key" });
        await deliveredThenSwitched(held, from, "Connect with a typed key after the outage");
      },
    },
    {
      name: "signed out during the outage and in again, Remove stored OpenAI API key while a Connect retries the kept result's delivery stops that Connect and goes through within a few seconds, keeping the result; after the outage, a Connect with a typed key delivers it under its session first and resumes research",
      run: async () => {
        const held = await connectRetrying("removal during a Connect");
        // The removal stops the Connect's tries and does not wait for the record's deadline.
        assert.ok((await removedKeeping(held, "removal of the key while a Connect delivers")) < 10_000, "the removal within a few seconds");

        await endOutage();
        const from = (await world.log("service")).length;
        await connectWithApiKey(w.win, { apiKey: "sk-world-fourth-key" });
        await deliveredThenSwitched(held, from, "Connect with a typed key after the removal");
      },
    },
  ];

  // Each row goes on from where the one before left the window.
  const row = rowsInTurn({ timeout: 300_000 });
  for (const { name, run } of rows) {
    row(name, async () => {
      await connected();
      await run();
    });
  }
});
