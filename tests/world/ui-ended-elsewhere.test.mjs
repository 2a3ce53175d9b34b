// A sign-out, a revoke or a Connect after the session was ended elsewhere, in the real
// window against the fakes. The user is connected; the connector then stops, either for
// a reason of its own (the service refuses one model-turn claim with 400), so no worker
// meets a 401 first, or on a claim refused with 401 as after a key rotation at the
// service, whose refresh succeeds (a healed 401: the page holds the token that refresh
// gave). Elsewhere the user signs out of every device. The user's Sign out, an accepted
// "Revoke this device" or Connect is refused by the service with 401: it asks the
// authentication service for a refresh (a stop without waiting for it), also right
// after the healed one, the refused refresh ends the session, and the page reaches the
// sign-in screen with "Session expired" on the first try. The time from the click to
// that screen is printed. After a revoke, nothing a later revoke needs is gone: signed
// in again, the user revokes the device as before. The same holds where the service
// answers the token of an ended session with 401 "AUTHENTICATION_REQUIRED" (the code it
// also gives a user without an account), which asks for a refresh as any 401 does:
// there the worker's next claim after the global sign-out, and a restart on the ended
// stored session, reach the sign-in screen too.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { JourneyWindow } from "./journey-window.mjs";
import { authRequestsSince, connectWithApiKey, forgetStoredSession, settingsEntry, signInThroughForm, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const SESSION_ENDED_TEXT = "Your NORVA session ended. Sign in again to continue safely.";
const NO_ACCOUNT_CODE = "AUTHENTICATION_REQUIRED";
const STOP_LIMIT_MS = 15_000;

// The distinct refusals of the service since `from` (ms), as "status:code".
async function refusalsSince(from) {
  const refused = (await world.log("service")).filter((e) => e.at >= from && e.status >= 400);
  return [...new Set(refused.map((e) => `${e.status}:${e.errorCode}`))];
}

// The user's device as the service holds it, with the execution session it opened.
async function deviceOf(userId) {
  const state = await world.serviceState();
  const device = state.devices.find((d) => d.user === userId);
  return { device, session: device && state.sessions.find((s) => s.deviceId === device.device_id) };
}

describe("a sign-out, a revoke or a Connect after the session was ended elsewhere reaches the sign-in screen", { skip }, () => {
  let root = null;
  let win = null;

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  // How the connector stops before the global sign-out: the claim's answer, and the
  // stopped connector's message.
  const stops = {
    "a refused claim": { answer: { status: 400, json: { error_code: "SCRIPTED_CLAIM_REFUSED" } }, alert: /^The local connector stopped \(400:SCRIPTED_CLAIM_REFUSED\)/, refreshes: 0 },
    "a healed 401": { answer: { status: 401, json: { error_code: "ACCESS_TOKEN_INVALID" } }, alert: /^The local connector stopped \(401:ACCESS_TOKEN_INVALID\)/, refreshes: 1 },
    // The service gives this code also to every token of the ended session.
    "a healed 401 AUTHENTICATION_REQUIRED": {
      answer: { status: 401, json: { error_code: NO_ACCOUNT_CODE } },
      alert: /^The local connector stopped \(401:AUTHENTICATION_REQUIRED\)/,
      refreshes: 1,
      unknownTokenCode: NO_ACCOUNT_CODE,
    },
  };
  const settingsClick = (entry) => () => settingsEntry(win.desktop, entry);
  const cases = [
    { name: "a sign-out", entry: "sign-out-button", stop: "a refused claim", act: settingsClick("sign-out-button") },
    { name: "an accepted revoke", entry: "revoke-device-button", stop: "a refused claim", act: settingsClick("revoke-device-button") },
    { name: "a sign-out", entry: "sign-out-button", stop: "a healed 401", act: settingsClick("sign-out-button") },
    { name: "an accepted revoke", entry: "revoke-device-button", stop: "a healed 401", act: settingsClick("revoke-device-button") },
    { name: "a Connect", entry: "connect", stop: "a healed 401", act: () => connectWithApiKey(win) },
    { name: "a sign-out", entry: "sign-out-button", stop: "a healed 401 AUTHENTICATION_REQUIRED", act: settingsClick("sign-out-button") },
    { name: "a Connect", entry: "connect", stop: "a healed 401 AUTHENTICATION_REQUIRED", act: () => connectWithApiKey(win) },
  ];

  for (const row of cases) {
    const stop = stops[row.stop];
    const label = `${row.entry}-${row.stop.split(" ").at(-1)}`;
    it(`${row.name} after a global sign-out, the connector stopped by ${row.stop}`, { timeout: 240_000 }, async () => {
      await world.reset();
      await forgetStoredSession();
      const user = await accountOwner(`Ended Elsewhere ${label} Ltd`);
      root = mkdtempSync(path.join(os.tmpdir(), `norva-ended-${label}-`));
      win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: `ended-${label}` });
      await signInThroughForm(win.desktop, user);
      const connectedAt = Date.now();
      await world.script("service", "POST /v3/model-turns/claim", stop.answer);
      await connectWithApiKey(win);
      const stopped = await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · connector stopped" });
      assert.match(stopped.alert, stop.alert);
      assert.equal((await authRequestsSince(connectedAt)).refreshes, stop.refreshes, "the refreshes before the global sign-out");

      if (stop.unknownTokenCode) await world.unknownTokenCode(stop.unknownTokenCode);
      await world.signOutEverywhere(user.id);
      const endedAt = Date.now();
      await win.execute("window.confirm = () => true;");
      const started = Date.now();
      await row.act();
      const now = await waitForState(win.desktop, { screen: "sign-in-panel", status: "Session expired" }, STOP_LIMIT_MS);
      const ms = Date.now() - started;
      process.stdout.write(`# ${row.name} after a global sign-out, the connector stopped by ${row.stop}: the sign-in screen ${(ms / 1000).toFixed(2)} s after the click\n`);
      assert.deepEqual({ alert: now.alert, tone: now.tone }, { alert: SESSION_ENDED_TEXT, tone: "info" });
      assert.equal(await win.execute(`return document.getElementById("sign-out-button").hidden`), true);
      // One refresh, refused, and the window's own sign-out that ended the session.
      assert.deepEqual(await authRequestsSince(endedAt), { refreshes: 1, localSignOuts: 1 });
      if (stop.unknownTokenCode) assert.deepEqual(await refusalsSince(endedAt), [`401:${stop.unknownTokenCode}`], "the service's refusals of the ended session");
      // The service refused the shutdown: the device and its session are as they were.
      let held = await deviceOf(user.id);
      assert.deepEqual([held.device?.revoked, held.session?.revoked], [false, false]);

      if (row.entry === "revoke-device-button") {
        // Signed in again, the user revokes the device as before.
        await signInThroughForm(win.desktop, user);
        assert.equal(await win.execute(`return document.getElementById("revoke-device-button").hidden`), false, "the device is still known");
        await settingsEntry(win.desktop, "revoke-device-button");
        const revoked = await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · device revoked" });
        assert.equal(revoked.alert, "Device revoked and local device keys removed.");
        held = await deviceOf(user.id);
        assert.deepEqual([held.device?.revoked, held.session?.revoked], [true, true]);
      }

      await win.dispose();
      win = null;
      rmSync(root, { recursive: true, force: true });
      root = null;
    });
  }
});

// The service answers the token of a session that has ended with 401
// "AUTHENTICATION_REQUIRED": the worker's next claim after a global sign-out, and the
// start-up of a stored session that was ended while the program was closed, bring the
// sign-in screen ("Session expired"), not a stopped connector or a failed start-up.
describe("a session ended elsewhere, the service refusing its token with AUTHENTICATION_REQUIRED", { skip }, () => {
  let root = null;
  let win = null;

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  async function expectSessionExpired(from, what) {
    const now = await waitForState(win.desktop, { screen: "sign-in-panel", status: "Session expired" }, STOP_LIMIT_MS);
    assert.deepEqual({ alert: now.alert, tone: now.tone, startup: now.startup }, { alert: SESSION_ENDED_TEXT, tone: "info", startup: "done" }, what);
    assert.deepEqual(await authRequestsSince(from), { refreshes: 1, localSignOuts: 1 }, what);
    assert.deepEqual(await refusalsSince(from), [`401:${NO_ACCOUNT_CODE}`], `${what}: the service's refusals`);
  }

  it("while connected, and at a restart after the program was closed while connected", { timeout: 240_000 }, async () => {
    await world.reset();
    await forgetStoredSession();
    await world.unknownTokenCode(NO_ACCOUNT_CODE);
    const user = await accountOwner("Ended Elsewhere Unknown Token Ltd");
    root = mkdtempSync(path.join(os.tmpdir(), "norva-ended-unknown-token-"));
    const open = () => JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: "ended-unknown-token" });
    win = await open();
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await waitForState(win.desktop, { screen: "case-panel", status: "Your enquiry" });

    let endedAt = Date.now();
    await world.signOutEverywhere(user.id);
    await expectSessionExpired(endedAt, "connected");

    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await waitForState(win.desktop, { screen: "case-panel", status: "Your enquiry" });
    assert.equal(await win.requestClose(), 0);
    endedAt = Date.now();
    await world.signOutEverywhere(user.id);
    // The start-up must end "done" (a failed one is "401:BACKEND_CONTRACT_CHECK_FAILED").
    win = await open();
    await expectSessionExpired(endedAt, "restarted");

    await win.dispose();
    win = null;
    rmSync(root, { recursive: true, force: true });
    root = null;
  });
});
