// A close or a sign-out while a session refresh is under way, in the real window against
// the fakes: the service refuses the user's token on a model-turn claim, which asks the
// authentication service for a refresh, and the authentication service answers that
// refresh 40 s late. The close still ends the program with code 0, and the sign-out
// still reaches the sign-in screen, within 15 s of being asked for, with the execution
// session revoked at the service. After such a sign-out a newcomer without an account
// signs in: the newcomer's 401 does not join the first user's late refresh, and the
// account setup appears within 15 s; the refresh it asks for of its own runs once the
// late one has been answered, succeeds, and the newcomer stays signed in. The time from
// each request to its end is printed.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import { after, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { connectWithApiKey, fillAndSubmit, forgetStoredSession, settingsEntry, signInThroughForm, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const REFRESH_LATE_MS = 40_000;
const STOP_LIMIT_MS = 15_000;
// Long enough to see a stop that waits for the late refresh, and to give its figure.
const HANG_MS = REFRESH_LATE_MS + 30_000;

function report(name, started) {
  const ms = Date.now() - started;
  process.stdout.write(`# ${name}: ${(ms / 1000).toFixed(2)} s from the request\n`);
  return ms;
}

const isRefresh = (e) => e.method === "POST" && e.path === "/auth/v1/token" && e.query === "?grant_type=refresh_token";

// The execution session the window opened for the user, as the service holds it.
async function executionSession(userId) {
  const state = await world.serviceState();
  const device = state.devices.find((d) => d.user === userId && !d.revoked);
  return device ? state.sessions.find((s) => s.deviceId === device.device_id) : undefined;
}

describe("a close or a sign-out does not wait for a late session refresh", { skip }, () => {
  let root = null;
  let win = null;

  // Each case begins with a fresh world and no stored sign-in; one that failed half-way
  // leaves its window here.
  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  const cases = [
    {
      name: "close",
      leave: async () => {
        await win.desktop.requestClose();
        return win.desktop.waitForExit(HANG_MS);
      },
      check: (code) => assert.equal(code, 0),
    },
    {
      name: "sign-out",
      leave: () => settingsEntry(win.desktop, "sign-out-button").then(() => waitForState(win.desktop, { screen: "sign-in-panel" }, HANG_MS)),
      check: (now) => assert.deepEqual({ status: now.status, alert: now.alert }, { status: "Not connected", alert: "" }),
    },
  ];

  for (const row of cases) {
    it(`a ${row.name} while the refresh that a refused token asked for is answered ${REFRESH_LATE_MS / 1000} s late`, { timeout: 240_000 }, async () => {
      await world.reset();
      await forgetStoredSession();
      const user = await accountOwner(`Late Refresh ${row.name} Ltd`);
      root = mkdtempSync(path.join(os.tmpdir(), `norva-refresh-${row.name}-`));
      win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: `refresh-${row.name}` });
      await signInThroughForm(win.desktop, user);
      // The next token request of the authentication service is the refresh: the
      // sign-in's has been answered, and the session has an hour to run.
      await world.script("auth", "POST /auth/v1/token", { delayMs: REFRESH_LATE_MS, pass: true });
      await world.script("service", "POST /v3/model-turns/claim", { status: 401, json: { error_code: "ACCESS_TOKEN_INVALID" } });
      await connectWithApiKey(win);
      await win.waitForScreen("case-panel");
      const tokenRequest = (e) => e.method === "POST" && e.path === "/auth/v1/token" && e.query !== "?grant_type=password";
      const refresh = await until(async () => (await world.log("auth")).find(tokenRequest), "the refresh the refused token asks for");
      assert.ok(isRefresh(refresh), `the held token request is the refresh: ${refresh.query}`);
      assert.ok(await executionSession(user.id), "the execution session is open");

      const started = Date.now();
      const outcome = await row.leave();
      const ms = report(`${row.name} while the refresh is answered late`, started);
      row.check(outcome);
      assert.ok(ms < STOP_LIMIT_MS, `the ${row.name} took ${ms} ms`);
      assert.equal((await world.log("auth")).filter(isRefresh).length, 1, "no refresh during the stop");
      assert.equal((await executionSession(user.id))?.revoked, true, "the execution session was revoked");

      await win.dispose();
      win = null;
      rmSync(root, { recursive: true, force: true });
      root = null;
    });
  }

  it(`a newcomer's sign-in after a sign-out while the first user's refresh is answered ${REFRESH_LATE_MS / 1000} s late`, { timeout: 240_000 }, async () => {
    await world.reset();
    await forgetStoredSession();
    const user = await accountOwner("Late Refresh First Ltd");
    root = mkdtempSync(path.join(os.tmpdir(), "norva-refresh-newcomer-"));
    win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: "refresh-newcomer" });
    await signInThroughForm(win.desktop, user);
    await world.script("auth", "POST /auth/v1/token", { delayMs: REFRESH_LATE_MS, pass: true });
    await world.script("service", "POST /v3/model-turns/claim", { status: 401, json: { error_code: "ACCESS_TOKEN_INVALID" } });
    await connectWithApiKey(win);
    await win.waitForScreen("case-panel");
    await until(async () => (await world.log("auth")).find(isRefresh), "the refresh the refused token asks for");
    await settingsEntry(win.desktop, "sign-out-button");
    await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, STOP_LIMIT_MS);

    // A newcomer without an account: the service refuses the account status with 401.
    const email = `newcomer-${crypto.randomUUID()}@example.test`;
    const password = `password-${crypto.randomUUID()}`;
    await world.addUser(email, password);
    await world.script("service", "GET /v1/account/status", { status: 401, json: { error_code: "AUTHENTICATION_REQUIRED" } });
    const started = Date.now();
    await fillAndSubmit(win.desktop, "sign-in-form", { email, password });
    await waitForState(win.desktop, { alert: "Confirm the current account details to finish setup." }, HANG_MS);
    const ms = report("the newcomer's account setup while the first user's refresh is answered late", started);
    assert.ok(ms < STOP_LIMIT_MS, `the account setup took ${ms} ms`);

    // The late refresh is answered, refused (its sign-in has ended). The newcomer's 401
    // asked for a refresh of its own, chained after the late one: it goes out once that
    // has been answered, and succeeds.
    const [late, own] = await until(
      async () => {
        const refreshes = (await world.log("auth")).filter(isRefresh);
        return refreshes.length >= 2 && refreshes[1].answeredAt ? refreshes : null;
      },
      "the newcomer's own refresh answered",
      { timeoutMs: HANG_MS },
    );
    assert.equal(late.status, 400, "the late refresh is refused");
    assert.equal(own.status, 200, "the newcomer's refresh succeeds");
    assert.ok(own.at >= late.answeredAt, `the newcomer's refresh went out ${own.at - late.answeredAt} ms after the late one was answered`);
    // Whatever the answers would bring has come within 2 s.
    await new Promise((resolve) => setTimeout(resolve, 2_000));
    assert.equal((await world.log("auth")).filter(isRefresh).length, 2, "no third refresh");
    const now = await waitForState(win.desktop, { screen: "sign-in-panel" }, 1_000);
    assert.notEqual(now.status, "Session expired");
    assert.equal(await win.execute(`return document.getElementById("account-setup").hidden`), false, "the account setup is still shown");
    assert.equal((await world.log("auth")).filter((e) => e.at >= started && e.method === "POST" && e.path === "/auth/v1/logout").length, 0, "the newcomer was not signed out");

    await win.dispose();
    win = null;
    rmSync(root, { recursive: true, force: true });
    root = null;
  });
});

// The guard against a refresh loop, on the window's own clock: after a 401 that a
// refresh healed, a worker's 401 to the token that refresh gave asks for no refresh
// within the guard (30 s), and asks again once it has lapsed.
describe("the refresh guard lapses on the window's clock", { skip }, () => {
  let root = null;
  let win = null;
  const GUARD_MS = 30_000;

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  // Connects, waits until the activation has settled, then has the service refuse the
  // next claim with 401; resolves when the connector has stopped.
  async function connectAndRefuseAClaim() {
    await connectWithApiKey(win);
    await win.waitForScreen("case-panel");
    await waitForState(win.desktop, { status: "Your enquiry" });
    await world.script("service", "POST /v3/model-turns/claim", { status: 401, json: { error_code: "ACCESS_TOKEN_INVALID" } });
    await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · connector stopped" });
  }

  it("a worker's 401 to the token a refresh gave asks again only once the guard has lapsed", { timeout: 240_000 }, async () => {
    await world.reset();
    await forgetStoredSession();
    const user = await accountOwner("Refresh Guard Ltd");
    root = mkdtempSync(path.join(os.tmpdir(), "norva-refresh-guard-"));
    win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: "refresh-guard" });
    await signInThroughForm(win.desktop, user);
    const refreshes = async () => (await world.log("auth")).filter(isRefresh);

    await connectAndRefuseAClaim();
    const healed = await until(async () => (await refreshes()).find((e) => e.answeredAt), "the refresh the first refusal asks for");
    await connectAndRefuseAClaim();
    const withinGuard = Date.now() - healed.answeredAt;
    assert.ok(withinGuard < GUARD_MS, `the second refusal came ${withinGuard} ms after the refresh`);
    assert.equal((await refreshes()).length, 1, "within the guard the given token asks for no refresh");

    await new Promise((resolve) => setTimeout(resolve, Math.max(0, healed.answeredAt + GUARD_MS + 1_000 - Date.now())));
    await connectAndRefuseAClaim();
    const found = await until(async () => ((await refreshes()).length === 2 ? await refreshes() : null), "a refresh once the guard has lapsed");
    assert.ok(found[1].at >= healed.answeredAt + GUARD_MS, "asked only after the guard");

    await win.dispose();
    win = null;
    rmSync(root, { recursive: true, force: true });
    root = null;
  });
});
