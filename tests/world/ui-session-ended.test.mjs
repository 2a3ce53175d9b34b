// A sign-in session that the authentication service ends elsewhere (the user signs out
// of every device, as a changed password or an administrator does too) while the
// window's access token is still valid: the window sends the user to sign in again
// ("Session expired", the sign-in screen and its notice) within 30 s, and a restart on
// such a stored session does the same instead of failing its start-up. Once on the
// intake confirmation, once while a turn is at the provider; after signing in again and
// connecting, the enquiry goes on and the pending delivery is delivered once.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { customerTurn, queueIntakeTurn, sessionBinding } from "./journey-turns.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { authRequestsSince, connectWithApiKey, forgetStoredSession, signInThroughForm, waitForState } from "./ui-steps.mjs";
import { authAnonKey, authUrl } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const SESSION_ENDED_TEXT = "Your NORVA session ended. Sign in again to continue safely.";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const UNDERSTANDING = "You supply consultancy services from Malta to a business customer in Germany and ask whether Maltese VAT is due.";
const MODEL = "gpt-5.6-sol";
// The case's polls wait 5, 10, 20 and then 30 s.
const CASE_STEP_MS = 150_000;

// Elsewhere, the same user signs in and signs out of every device: the authentication
// service ends all of the user's sessions. Resolves with the time it did.
async function signOutEverywhere(user) {
  const signIn = await fetch(`${authUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: authAnonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  assert.equal(signIn.status, 200);
  const { access_token: token } = await signIn.json();
  const at = Date.now();
  const out = await fetch(`${authUrl}/auth/v1/logout?scope=global`, {
    method: "POST",
    headers: { apikey: authAnonKey, Authorization: `Bearer ${token}` },
  });
  assert.equal(out.status, 204);
  return at;
}

// The sign-in screen of an ended session, within 30 s of `endedAt`.
async function expectSessionExpired(win, endedAt) {
  const now = await waitForState(win.desktop, { screen: "sign-in-panel", status: "Session expired" }, Math.max(1, endedAt + 30_000 - Date.now()));
  assert.deepEqual({ alert: now.alert, tone: now.tone }, { alert: SESSION_ENDED_TEXT, tone: "info" });
  assert.equal(await win.execute(`return document.getElementById("sign-out-button").hidden`), true);
  return now;
}

// The device and execution session that the window enrolled and opened for the user.
async function enrolledSession(userId) {
  return until(async () => {
    const state = await world.serviceState();
    const device = state.devices.find((d) => d.user === userId && !d.revoked);
    const session = device && state.sessions.find((s) => s.deviceId === device.device_id && !s.revoked);
    return session ? { deviceId: device.device_id, executionSessionId: session.execution_session_id } : null;
  }, "the execution session the window opened");
}

async function providerCalls() {
  return (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses");
}

// Once signed in again: the window is closed, the user signs out everywhere else, and
// the restarted window meets the stored session the authentication service refuses.
async function restartOnEndedSession(open, win, user) {
  await signInThroughForm(win.desktop, user);
  assert.equal(await win.requestClose(), 0);
  const endedAt = await signOutEverywhere(user);
  const restarted = await open();
  await expectSessionExpired(restarted, endedAt);
  assert.equal(await restarted.execute("return document.documentElement.dataset.startup"), "done");
  assert.deepEqual(await authRequestsSince(endedAt), { refreshes: 1, localSignOuts: 1 });
  return restarted;
}

describe("a session ended elsewhere sends the user to sign in again", { skip, timeout: 900_000 }, () => {
  let root;
  let win;
  const shots = { count: 0 };

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    root = mkdtempSync(path.join(os.tmpdir(), "norva-session-ended-"));
  });

  after(async () => {
    await win?.dispose();
    await world.reset();
    await forgetStoredSession();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  // Each case has a data folder of its own; a restart reuses it.
  const opener = (label) => () => JourneyWindow.open({ dataHome: path.join(root, label), home: root, shots, label });

  it("on the intake confirmation", async () => {
    const user = await accountOwner("Session Ended Intake Ltd");
    const open = opener("intake");
    win = await open();
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win, { model: MODEL });
    const binding = sessionBinding({ userId: user.id, ...(await enrolledSession(user.id)) });
    await win.waitForScreen("case-panel");
    await win.type("#question", QUESTION);
    await win.clickButton("Continue →", "#case-form");
    await win.waitForText("#case-result", "Understanding your question");
    const caseId = (await until(async () => (await world.cases()).find((c) => c.user === user.id), "the case")).record.case_id;
    await queueIntakeTurn(binding, caseId, QUESTION);
    await until(async () => (await world.serviceState()).channels.find((c) => c.released && c.results.length === 1), "the intake turn served", {
      timeoutMs: CASE_STEP_MS,
    });
    await world.caseUnderstanding(caseId, UNDERSTANDING);
    await win.waitForText("#case-result", "Confirm your enquiry", { timeoutMs: CASE_STEP_MS });

    const endedAt = await signOutEverywhere(user);
    await expectSessionExpired(win, endedAt);
    await win.shot("session-expired");
    // One refresh for every refused request of the window, and the session ended with it.
    assert.deepEqual(await authRequestsSince(endedAt), { refreshes: 1, localSignOuts: 1 });

    win = await restartOnEndedSession(open, win, user);
    await win.shot("session-expired-restarted");

    // Signed in and connected again, the enquiry waits for its confirmation, which goes through.
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win, { model: MODEL });
    await win.waitForText("#case-result", "Confirm your enquiry", { timeoutMs: CASE_STEP_MS });
    await win.clickButton("Confirm and start research", "#case-result");
    await until(async () => (await world.cases()).find((c) => c.record.case_id === caseId)?.record.status === "running", "the confirmed case");
    await win.dispose();
    win = null;
  });

  it("while a turn is at the provider; its delivery goes through once after signing in again", async () => {
    await world.reset();
    await forgetStoredSession();
    const user = await accountOwner("Session Ended Provider Ltd");
    const open = opener("provider");
    win = await open();
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win, { model: MODEL });
    const session = await enrolledSession(user.id);
    const binding = sessionBinding({ userId: user.id, ...session });
    await win.waitForScreen("case-panel");

    // The provider holds its answer; the turn reaches it.
    await world.script("provider", "POST /v1/responses", { hold: "at-provider", pass: true });
    const { turn, claim } = customerTurn(binding, { caseId: crypto.randomUUID(), runId: crypto.randomUUID(), phase: "research", role: "preparer", question: QUESTION });
    const taskId = crypto.randomUUID();
    await world.queueTurn({ task_id: taskId, plaintext: JSON.stringify(turn), ...claim });
    await until(async () => (await providerCalls()).length === 1, "the turn at the provider");

    const endedAt = await signOutEverywhere(user);
    // The workers' next call meets the ended session and the window ends it, while the
    // provider still holds the turn: the stop waits for the turn, whose result then finds
    // no sign-in session to report it with.
    await until(async () => (await authRequestsSince(endedAt)).localSignOuts === 1, "the window ending its session", { timeoutMs: 30_000 });
    await world.release("provider", "at-provider");
    await expectSessionExpired(win, endedAt);
    await win.shot("session-expired-provider");
    assert.deepEqual(await authRequestsSince(endedAt), { refreshes: 1, localSignOuts: 1 });
    // Nothing was reported for the turn: its delivery record waits for the user.
    let state = await world.serviceState();
    assert.equal(state.completed.some((c) => c.task_id === taskId), false);
    assert.deepEqual(state.failures, []);

    win = await restartOnEndedSession(open, win, user);

    // Signed in and connected again: the result goes out from the journal, once.
    await signInThroughForm(win.desktop, user);
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.choose("#connector-form select[name=requestedModelIdentifier]", MODEL);
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the pending turn delivered", { timeoutMs: 120_000 });
    state = await world.serviceState();
    assert.equal(state.completed.filter((c) => c.task_id === taskId).length, 1);
    assert.deepEqual(state.failures, []);
    assert.equal((await providerCalls()).length, 1, "delivered without a second provider request");
    const accepted = (await world.log("service")).filter((e) => e.path === `/v3/model-turns/${taskId}/complete` && e.answeredAt && !e.errorCode);
    assert.equal(accepted.length, 1, "one completion accepted");
    await win.dispose();
    win = null;
  });
});
