// No lockout by a refusal that the service gives the same on every retry, in the real
// window against the fakes. An account setup whose bootstrap the service refuses for
// good comes back with the name typed and the refusal, and a restart brings the setup
// again instead of a failed start-up. A start-up that fails for a signed-in user offers
// "Sign out", after which signing in works, as the same user and as another, and the
// window's close goes through the program's own close. A revoke of the execution
// session that the service answers as gone (404, 410, or 403 "DEVICE_REVOKED") lets
// "Sign out" and "Revoke this device" through on the first click, also on the session
// stored at a restart; one it refuses for good (403) signs the user out all the same,
// with the session kept here, and connecting again resumes research on it.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { enabledAccountConfiguration } from "./fake-account.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { connectWithApiKey, fillAndSubmit, forgetStoredSession, revokeThroughMenu, settingsEntry, signInThroughForm, signOutThroughMenu, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const NO_ACCOUNT_CODE = "AUTHENTICATION_REQUIRED";
const SETUP_TEXT = "Confirm the current account details to finish setup.";
const REVOKED_TEXT = "Device revoked and local device keys removed.";
const keptSessionText = (code) =>
  `Signed out. The service did not close this computer's research session (${code}); it stays recorded here, and connecting again resumes or closes it.`;
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const SESSION_REVOKE = "POST /v1/execution-sessions/:session_id/revoke";
const PENDING_BOOTSTRAP = "norva-pending-account-bootstrap-v1:";

async function freshWorld() {
  await world.reset();
  await forgetStoredSession();
}

// A window on folders of its own that a restart (`open` again) reuses.
function windowFolders(label) {
  const root = mkdtempSync(path.join(os.tmpdir(), `norva-${label}-`));
  const shots = { count: 0 };
  const open = (startup = "done") => JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots, label, startup });
  return { root, open };
}

// A user of the authentication service who has no account at the service yet.
async function newcomer() {
  const user = { email: `newcomer-${crypto.randomUUID()}@example.test`, password: `password-${crypto.randomUUID()}` };
  await world.addUser(user.email, user.password);
  return user;
}

// Waits until the window has asked for `count` session refreshes, each answered, and the
// session the last gave is the one stored: the refresh that a sign-in's 401 draws runs
// on after the account setup is shown, and a close while its session is being written
// would leave a refresh token that the service has since retired.
async function refreshesStored(win, count) {
  const isRefresh = (e) => e.method === "POST" && e.path === "/auth/v1/token" && e.query === "?grant_type=refresh_token";
  await until(async () => {
    const refreshes = (await world.log("auth")).filter(isRefresh);
    if (refreshes.length > count) throw new Error(`${refreshes.length} refreshes, not ${count}`);
    if (refreshes.length < count || !refreshes.every((e) => e.answeredAt)) return false;
    const stored = await win.desktop.invoke("credential_get", { name: "supabase-auth:norva-auth-session" });
    const token = stored.ok && stored.value ? JSON.parse(stored.value).refresh_token : null;
    return token !== null && !refreshes.some((e) => JSON.parse(e.body).refresh_token === token);
  }, "the refreshed session stored", { timeoutMs: 30_000 });
}

// Whether each element is hidden.
const hidden = (win, ids) => win.execute(`return arguments[0].map((id) => document.getElementById(id).hidden)`, [ids]);

const serviceRequests = async (method, fits) => (await world.log("service")).filter((e) => e.method === method && fits(e.path));

// The user's device and its sessions as the service holds them, newest last.
async function deviceOf(userId) {
  const state = await world.serviceState();
  const device = state.devices.filter((d) => d.user === userId).at(-1);
  return { device, sessions: device ? state.sessions.filter((s) => s.deviceId === device.device_id) : [] };
}

describe("an account setup whose bootstrap the service refuses for good", { skip }, () => {
  let root = null;
  let win = null;

  before(freshWorld);

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await freshWorld();
  });

  it("comes back with the name typed and the refusal, and after a restart as the setup again, which then goes through", { timeout: 180_000 }, async () => {
    // The service asks a user without an account to set it up.
    await world.noAccountAnswer(401, NO_ACCOUNT_CODE);
    const user = await newcomer();
    const folders = windowFolders("lockout-setup");
    root = folders.root;
    win = await folders.open();
    await win.waitForScreen("sign-in-panel");
    await fillAndSubmit(win.desktop, "sign-in-form", user);
    await waitForState(win.desktop, { screen: "sign-in-panel", alert: SETUP_TEXT });

    await world.script("service", "POST /v1/account/bootstrap", { status: 409, json: { error_code: "ACCOUNT_ALREADY_MEMBER" } });
    await fillAndSubmit(win.desktop, "account-setup-form", { organizationName: "Refused Setup Ltd", acceptedTerms: true, acceptedPrivacy: true });
    const refused = await waitForState(win.desktop, { alert: "409:ACCOUNT_ALREADY_MEMBER" });
    assert.deepEqual([refused.screen, refused.tone], ["sign-in-panel", "error"]);
    assert.deepEqual(await hidden(win, ["account-setup", "sign-in-form", "sign-out-button", "manage-connection-button"]), [false, true, false, true], "the setup again, with Sign out");
    assert.equal(await win.execute(`return document.querySelector("#account-setup-form [name=organizationName]").value`), "Refused Setup Ltd");
    assert.deepEqual(await win.execute(`return Object.keys(localStorage).filter((k) => k.startsWith(arguments[0]))`, [PENDING_BOOTSTRAP]), [], "the pending bootstrap is dropped");
    await win.shot("setup-refused");

    // The sign-in's 401 and the setup's each asked for a refresh, which ran on.
    await refreshesStored(win, 2);
    assert.equal(await win.requestClose(), 0);
    win = await folders.open();
    const restarted = await waitForState(win.desktop, { screen: "sign-in-panel", alert: SETUP_TEXT });
    assert.equal(restarted.startup, "done");
    assert.equal(await win.execute(`return document.getElementById("account-setup").hidden`), false);
    assert.equal((await serviceRequests("POST", (p) => p === "/v1/account/bootstrap")).length, 1, "nothing sent again at the restart");

    await fillAndSubmit(win.desktop, "account-setup-form", { organizationName: "Accepted Setup Ltd", acceptedTerms: true, acceptedPrivacy: true });
    await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in" });
    assert.equal(await win.execute(`return document.getElementById("account-status").textContent`), "Accepted Setup Ltd");
    assert.deepEqual((await serviceRequests("POST", (p) => p === "/v1/account/bootstrap")).map((e) => e.status), [409, 200]);
  });
});

describe("a start-up that fails for a signed-in user offers Sign out", { skip }, () => {
  let root = null;
  let win = null;

  before(freshWorld);

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await freshWorld();
  });

  // The failure stays on the configuration screen, and the footer's settings menu offers
  // "Sign out" (no "Connection and model"), which reaches the sign-in screen.
  async function failedStartUp(open, alert) {
    win = await open("failed");
    const failed = await waitForState(win.desktop, { startup: "failed" });
    assert.deepEqual({ screen: failed.screen, alert: failed.alert, tone: failed.tone }, { screen: "configuration-panel", alert, tone: "error" });
    assert.deepEqual(await hidden(win, ["sign-out-button", "manage-connection-button"]), [false, true], `${alert}: Sign out offered, not the connection`);
    await win.shot("startup-failed");
    await settingsEntry(win.desktop, "sign-out-button");
    await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" });
    assert.equal(await win.execute(`return document.getElementById("sign-in-form").hidden`), false, `${alert}: the sign-in form`);
    await win.shot("signed-out-after-failed-startup");
  }

  it("an account configuration disabled while the user has no account, then an account suspended", { timeout: 240_000 }, async () => {
    await world.noAccountAnswer(401, NO_ACCOUNT_CODE);
    const user = await newcomer();
    const owner = await accountOwner("Failed Start-up Owner Ltd");
    const folders = windowFolders("lockout-startup");
    root = folders.root;
    win = await folders.open();
    await win.waitForScreen("sign-in-panel");
    await fillAndSubmit(win.desktop, "sign-in-form", user);
    await waitForState(win.desktop, { alert: SETUP_TEXT });
    await refreshesStored(win, 1);
    assert.equal(await win.requestClose(), 0);

    // The configuration is disabled: the stored sign-in without an account fails at start.
    await world.setAccountConfiguration({ ...enabledAccountConfiguration, enabled: false });
    await failedStartUp(folders.open, `401:${NO_ACCOUNT_CODE}`);
    // Another user signs in after the sign-out.
    await signInThroughForm(win.desktop, owner);
    assert.equal(await win.requestClose(), 0);

    // The owner's account is suspended: every status read is refused.
    await world.setAccountConfiguration(enabledAccountConfiguration);
    await world.script("service", "GET /v1/account/status", { status: 403, json: { error_code: "ACCOUNT_SUSPENDED" }, repeat: true });
    await failedStartUp(folders.open, "403:ACCOUNT_SUSPENDED");
    // Lifted: the same user signs in and connects; the close shuts the session down as
    // the program's own close does, and ends the program with code 0.
    await world.unscript("service", "GET /v1/account/status");
    await signInThroughForm(win.desktop, owner);
    await connectWithApiKey(win);
    await waitForState(win.desktop, { screen: "case-panel", status: "Your enquiry" });
    assert.deepEqual((await deviceOf(owner.id)).sessions.map((s) => s.revoked), [false]);
    assert.equal(await win.requestClose(), 0);
    assert.deepEqual((await deviceOf(owner.id)).sessions.map((s) => s.revoked), [true], "the close revoked the execution session");
  });
});

describe("a session revoke that the service refuses the same on every retry", { skip }, () => {
  let root = null;
  let win = null;
  let open = null;
  let user = null;

  before(freshWorld);

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await freshWorld();
  });

  const signOut = () => signOutThroughMenu(win.desktop);
  const revoke = () => revokeThroughMenu(win);
  const steps = {
    "sign-out": { act: signOut, alert: "", deviceRevoked: false },
    revoke: { act: revoke, alert: REVOKED_TEXT, deviceRevoked: true },
  };

  // Signed in (the first time, or after a sign-out) and connected; the window and its
  // user serve every case in turn.
  async function connected() {
    if (!win) {
      user = await accountOwner("Refused Revoke Ltd");
      ({ root, open } = windowFolders("lockout-revoke"));
      win = await open();
    }
    if ((await waitForState(win.desktop, { startup: "done" })).screen === "sign-in-panel") await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await waitForState(win.desktop, { screen: "case-panel", status: "Your enquiry" });
  }

  // Every session revoke is answered as gone. Connected, the first step goes through on
  // the first click; connected again, the program is killed, and on the session the
  // restarted program finds stored the second step goes through too.
  const gone = [
    { status: 404, code: "EXECUTION_SESSION_NOT_FOUND", first: "sign-out", second: "revoke" },
    { status: 410, code: "EXECUTION_SESSION_REVOKED", first: "revoke", second: "sign-out" },
    { status: 403, code: "DEVICE_REVOKED", first: "sign-out", second: "revoke" },
  ];
  // Each case goes on from where the one before left the window.
  let broken = null;
  function inTurn(name, body) {
    it(name, { timeout: 180_000 }, async (t) => {
      if (broken) return t.skip(`it goes on from "${broken}", which failed`);
      broken = name;
      await body();
      broken = null;
    });
  }

  for (const row of gone) {
    const refusal = `${row.status}:${row.code}`;
    inTurn(`answered ${refusal}: a ${row.first} connected, and a ${row.second} on the session stored at a restart`, async () => {
      const from = Date.now();
      await world.unscript("service", SESSION_REVOKE);
      await world.script("service", SESSION_REVOKE, { status: row.status, json: { error_code: row.code }, repeat: true });
      for (const [n, name] of [row.first, row.second].entries()) {
        await connected();
        const { device, sessions } = await deviceOf(user.id);
        if (n === 1) {
          await win.kill();
          win = await open();
          await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in" });
        }
        const step = steps[name];
        const now = await step.act();
        assert.equal(now.alert, step.alert, `${refusal}: ${name}`);
        const revokes = (await serviceRequests("POST", (p) => p === `/v1/execution-sessions/${sessions.at(-1).execution_session_id}/revoke`)).filter((e) => e.at >= from);
        assert.deepEqual(revokes.map((e) => e.status), [row.status], `${refusal}: ${name}: the session revoke asked once`);
        assert.equal((await world.serviceState()).devices.find((d) => d.device_id === device.device_id).revoked, step.deviceRevoked, `${refusal}: ${name}`);
        // Nothing the next step needs is left behind.
        assert.deepEqual(await hidden(win, ["revoke-device-button"]), [true], `${refusal}: ${name}: no device left to revoke, or signed out`);
      }
    });
  }

  inTurn("answered 403:EXECUTION_SESSION_FORBIDDEN: a sign-out keeps the session, and connecting again resumes research on it", async () => {
    const refusal = "403:EXECUTION_SESSION_FORBIDDEN";
    await world.unscript("service", SESSION_REVOKE);
    await world.script("service", SESSION_REVOKE, { status: 403, json: { error_code: "EXECUTION_SESSION_FORBIDDEN" }, repeat: true });
    await connected();
    await win.type("#question", QUESTION);
    await win.clickButton("Continue →", "#case-form");
    await win.waitForText("#case-result", "Understanding your question");
    const { sessions } = await deviceOf(user.id);
    const session = sessions.at(-1).execution_session_id;

    const out = await signOut();
    assert.deepEqual({ alert: out.alert, tone: out.tone }, { alert: keptSessionText(refusal), tone: "info" });
    assert.deepEqual(await hidden(win, ["sign-out-button"]), [true]);

    await signInThroughForm(win.desktop, user);
    const from = (await world.log("service")).length;
    await connectWithApiKey(win, { apiKey: null });
    await win.waitForText("#case-result", "Understanding your question");
    const claim = await until(
      async () => (await world.log("service")).slice(from).find((e) => e.path === "/v3/model-turns/claim" && e.answeredAt),
      "a claim after connecting again",
    );
    assert.equal(JSON.parse(claim.body).execution_session_id, session, "the same execution session");
    assert.deepEqual((await deviceOf(user.id)).sessions.filter((s) => !s.revoked).map((s) => s.execution_session_id), [session], "no other session opened");
  });
});
