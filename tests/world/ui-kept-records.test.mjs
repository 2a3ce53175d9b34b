// Every record the window keeps has an end the user reaches, in the real window against
// the fakes, one user going through the rows in turn. A claimed turn's delivery record:
// a claim that fails its checks, whose failure the service accepted and so closed, lets
// "Sign out" through at once and Connect after one "connector_delivery_closed"; a reply
// whose completion, or whose delivery-status query, the service refuses for good is kept
// until its deadline (min(expires_at, claimed + timeout_seconds) + 90 s, shown rounded up
// to the minute): sign-out keeps it with the session, a revoke and Connect are refused
// before the deadline, also after signing in again and after a restart, and the first
// Connect after it lets the record go (the turn retired with the reply's checksum); a
// delivery-status answered 404 "ROUTE_NOT_FOUND" once, as by a service in the middle of
// a deploy, keeps the record and the next Connect delivers it; one whose sealing key the
// keyring lost is let go by the next Connect. A session open the
// service refuses for good gives way to the revoke of the device, and device keys gone
// from the keyring to the enrolment of a new device. The user signs out at once in
// every state, and research goes on after each row.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import path from "node:path";
import { describe } from "node:test";

import { CommandHost, hostProgram } from "./command-host.mjs";
import { inWorld, world } from "./control.mjs";
import { queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { until } from "./journey-window.mjs";
import { assertKeptUntil, GRACE_MS, recordDeadline } from "./kept-steps.mjs";
import { oneUserWindow, openSession, researchResumed as researchResumedAt, rowsInTurn } from "./research-steps.mjs";
import { sha256Hex, typedChecksum } from "./service-crypto.mjs";
import {
  connectWithApiKey,
  revokeThroughMenu,
  settingsEntry,
  signInThroughForm,
  signOutThroughMenu,
  state,
  storedDeliveries,
  waitForState,
} from "./ui-steps.mjs";
import { authUrl, serviceOrigin } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const STOPPED = "Signed in · connector stopped";
const REVOKED_TEXT = "Device revoked and local device keys removed.";
const CONNECT_AGAIN_TEXT = "Connect again to continue.";
const LAPSED_REPLY_TEXT = "A saved reply could not be delivered before its deadline and is no longer kept.";
const LAPSED_TEXT = `${LAPSED_REPLY_TEXT} Connect again to continue.`;
const UNREADABLE_TEXT = "A saved research result could no longer be read on this computer and is no longer kept. Connect again to continue.";
const OPEN_REFUSED_TEXT =
  "The service refuses to finish this computer's session opening. Revoke this device from the settings menu, then connect again.";
const KEYS_GONE_TEXT =
  "This computer's device keys in the system keyring are gone or changed, so it must be enrolled again: connecting enrols it as a new device. The old device stays listed at the service until it is revoked there.";
const COMPLETE = "POST /v3/model-turns/:task_id/complete";
const DELIVERY_STATUS = "POST /v3/model-turns/:task_id/delivery-status";
const SESSION_OPEN = "POST /v1/execution-sessions";

// The texts that name the time until which a result is kept ("HH:MM on YYYY-MM-DD").
const keptText = {
  signOut: (at) =>
    `Signed out. The result of a claimed research turn is kept on this computer until ${at}, with its research session: connecting again delivers it.`,
  revoke: (at) =>
    `The local connector stopped, but the session could not be closed (CUSTOMER_DELIVERY_PENDING). Research is interrupted: connect again to continue and to finish any saved delivery, or revoke this device again. The result of a claimed research turn is kept on this computer until ${at}; this device can be revoked once it is delivered or that time has passed.`,
  connect: (at) =>
    `The result of a claimed research turn is kept on this computer until ${at}: connect again to deliver it. After that time it is let go.`,
};

const sleepUntil = (at) => new Promise((resolve) => setTimeout(resolve, Math.max(0, at - Date.now())));

const serviceLog = async (from = 0) => (await world.log("service")).slice(from);
const ofTask = (log, taskId, action) => log.filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/${action}`);

// Deletes from the session's keyring every key that seals a delivery record, as a
// keyring cleaned by hand would, through the Secret Service itself.
function deleteDeliverySealingKeys() {
  const call = (objectPath, method, ...args) =>
    execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", objectPath, "--method", method, ...args], { encoding: "utf8" });
  const found = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems", "{'service': 'norva-desktop'}");
  let deleted = 0;
  for (const item of found.match(/\/org\/freedesktop\/secrets\/collection\/[A-Za-z0-9_/]+/g) ?? []) {
    const attributes = call(item, "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Attributes");
    if (!/'account': 'customer-delivery-v1:[0-9a-f]{64}'/.test(attributes)) continue;
    call(item, "org.freedesktop.Secret.Item.Delete");
    deleted += 1;
  }
  return deleted;
}

async function providerCallsFor(marker) {
  return (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`));
}

describe("every record the window keeps has an end the user reaches", { skip, timeout: 1_800_000 }, () => {
  const w = oneUserWindow({ label: "kept-records", organization: "Kept Records Ltd", question: QUESTION });
  const connected = () => w.connected();

  const hidden = (ids) => w.win.execute(`return arguments[0].map((id) => document.getElementById(id).hidden)`, [ids]);
  const signOut = () => signOutThroughMenu(w.win.desktop);

  // Clicks Connect (the key is stored) and waits until the attempt has settled: a request
  // of it reached the service and the form is enabled again. Gives the page's state and
  // the setup status line.
  async function connectSettled() {
    const from = (await world.log("service")).length;
    await connectWithApiKey(w.win, { apiKey: null });
    await until(
      async () =>
        (await serviceLog(from)).some((e) => e.method === "POST") &&
        (await w.win.execute(`return !document.getElementById("connect-account-button").disabled`)),
      "the Connect to settle",
      { timeoutMs: 60_000 },
    );
    return { ...(await state(w.win.desktop)), setup: await w.win.text("#connector-setup-status") };
  }

  // A Connect that fails with `alert` and leaves the connector screen.
  async function connectFails(alert, what) {
    const now = await connectSettled();
    assert.deepEqual([now.screen, now.alert], ["connector-panel", alert], `${what}: ${JSON.stringify(now)}`);
    return now;
  }

  const researchResumed = (what) => researchResumedAt(w.win, w.user.id, what);

  // Connects and shows that research works on the session: a turn claimed, answered by
  // the provider and its result accepted by the service.
  async function researchWorks(marker) {
    await connectWithApiKey(w.win, { apiKey: null });
    const session = await researchResumed(marker);
    const { taskId } = await queueTurn(session, marker);
    await until(async () => ofTask(await world.log("service"), taskId, "complete").find((e) => e.status === 200 && e.answeredAt), `${marker}: the result accepted`);
    return session;
  }

  // A research turn of the session for the service to hand out, expiring at `expiresAt`
  // (ms; in ten minutes unless given); `claim` overrides the claim's fields, `binding`
  // seals the envelope for another.
  async function queueTurn(session, marker, { claim: changes = {}, binding = null, expiresAt = Date.now() + 600_000 } = {}) {
    const sealedFor = binding ?? sessionBinding({ userId: w.user.id, ...session });
    const { taskId, turn, claim } = await queueResearchTurn(sealedFor, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`, {
      expires_at: new Date(expiresAt).toISOString(),
      ...changes,
    });
    return { taskId, turn, expiresAt, timeoutSeconds: claim.timeout_seconds };
  }

  // The connector stopped with `code` after the session's worker met the turn.
  async function stoppedWith(code, what) {
    const stopped = await waitForState(w.win.desktop, { screen: "connector-panel", status: STOPPED }, 60_000);
    assert.ok(stopped.alert.startsWith(`The local connector stopped (${code})`), `${what}: ${stopped.alert}`);
  }

  // A research turn that the provider answers and whose completion the service refuses
  // (every time with `always`): the connector stops with the delivery record stored.
  // Gives the turn, its session, the reply's checksum and the record's deadline.
  async function refusedTurn(marker, { always = false, expiresAt } = {}) {
    const session = await openSession(w.user.id);
    await world.script("service", COMPLETE, { status: 409, json: { error_code: "TURN_ATTEMPT_CONFLICT" }, repeat: always });
    const queued = await queueTurn(session, marker, { expiresAt });
    await stoppedWith("desktop_api_turn_attempt_conflict", marker);
    const log = await world.log("service");
    const [completion] = ofTask(log, queued.taskId, "complete");
    return {
      ...queued,
      marker,
      session,
      reply: typedChecksum(JSON.parse(completion.body).content),
      deadline: recordDeadline(log, queued),
    };
  }

  async function retirement(turn) {
    const reply = await w.win.desktop.invoke("customer_turn_retirement", { kind: "openai_api", turn });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  }

  async function recordKept(session) {
    const { records } = await storedDeliveries(w.win.desktop);
    return Object.keys(records).some((k) => k.endsWith(`:customer-delivery:${session.executionSessionId}`));
  }

  const sessionRevoked = async (session) =>
    (await world.serviceState()).sessions.find((s) => s.execution_session_id === session.executionSessionId).revoked;
  const deviceRevoked = async (deviceId) => (await world.serviceState()).devices.find((d) => d.device_id === deviceId).revoked;

  // The reply was let go: the turn retired with the reply's checksum, its record cleared,
  // and the provider asked once.
  async function letGo(refused, what) {
    assert.equal((await retirement(refused.turn))?.response_checksum_sha256, refused.reply, `${what}: retired with the reply's checksum`);
    assert.equal(await recordKept(refused.session), false, `${what}: the record cleared`);
    assert.equal((await providerCallsFor(refused.marker)).length, 1, `${what}: one provider request`);
  }

  // The step came before the record's deadline, and the record stays.
  async function keptBeforeDeadline(refused, what) {
    assert.ok(Date.now() < refused.deadline.earliest, `${what}: reached only after the record's deadline; the row's deadline is too short for this computer`);
    assert.equal(await recordKept(refused.session), true, `${what}: the record kept`);
  }

  // A turn whose claim does not fit the session: the worker reports it failed with the
  // provider call conclusively absent, which the service accepts and so closes the task.
  async function failedClaim(marker, fault) {
    const session = await openSession(w.user.id);
    const queued = await queueTurn(session, marker, fault(session));
    await stoppedWith("connector_turn_session_binding_mismatch", marker);
    const failures = ofTask(await world.log("service"), queued.taskId, "fail");
    assert.deepEqual(failures.map((e) => e.status), [200], `${marker}: the failure reported once`);
    assert.equal(JSON.parse(failures[0].body).provider_call_conclusively_absent, true, `${marker}: no provider call`);
    return { ...queued, marker, session };
  }

  // The claim's faults, each one that the page's checks refuse.
  const faults = {
    revision: () => ({ claim: { required_provider_model_revision: "gpt-5.6-sol-2026-12-01" } }),
    session: (session) => ({ binding: sessionBinding({ userId: w.user.id, deviceId: session.deviceId, executionSessionId: crypto.randomUUID() }) }),
  };

  // Closes the window once the stored registration is known to name the user's device
  // scope; gives the scope.
  async function closedWithDeviceScope() {
    const stored = await w.win.execute(
      `return Object.keys(localStorage).filter((k) => k.startsWith("norva-device-registration-v2:") && k.endsWith(":" + arguments[0]) && !k.includes(":customer-delivery:")).map((k) => JSON.parse(localStorage.getItem(k)).deviceScope)`,
      [w.user.id],
    );
    const scope = sha256Hex(["norva-device-scope-v2", serviceOrigin, authUrl, w.user.id.toLowerCase()].join("\n"));
    assert.deepEqual(stored, [scope], "the registration's scope");
    assert.equal(await w.win.requestClose(), 0);
    return scope;
  }

  // Runs `use` with the user's keyring, reached as the program reaches it.
  async function inKeyring(use) {
    const host = new CommandHost(hostProgram, {
      env: { ...process.env, HOME: w.root, XDG_DATA_HOME: path.join(w.root, "data"), XDG_CONFIG_HOME: path.join(w.root, "config") },
    });
    try {
      return await use(host);
    } finally {
      await host.close();
    }
  }

  const rows = [
    {
      name: "a claim of another model revision, failed and closed: Sign out",
      run: async () => {
        const failed = await failedClaim("revision", faults.revision);
        const out = await signOut();
        // No reply was held: nothing is said of one kept or let go.
        assert.doesNotMatch(out.alert, /saved reply could not be delivered|result of a claimed research turn is kept/);
        assert.equal(await sessionRevoked(failed.session), true, "the session revoked at the service");
        assert.equal(await recordKept(failed.session), false, "the record cleared");
        assert.deepEqual(await providerCallsFor(failed.marker), []);
      },
    },
    {
      name: "a claim sealed for another session, failed and closed: Connect, then Connect again",
      run: async () => {
        const failed = await failedClaim("other session", faults.session);
        const first = await connectFails("connector_delivery_closed", "the first Connect");
        assert.equal(first.setup, CONNECT_AGAIN_TEXT);
        assert.equal(await recordKept(failed.session), false, "the record cleared");
        await connectWithApiKey(w.win, { apiKey: null });
        assert.deepEqual(await researchResumed("the next Connect"), failed.session, "the same session resumed");
        assert.deepEqual(await providerCallsFor(failed.marker), []);
      },
    },
    {
      name: "every completion refused (409), delivery pending: kept at sign-out, revoke and Connect until its deadline, also signed in again and restarted; let go after it",
      run: async () => {
        // Expired at the claim already: the deadline is 45 s after the queueing, time
        // enough for the steps before it.
        const refused = await refusedTurn("refused for good", { always: true, expiresAt: Date.now() + 45_000 - GRACE_MS });
        const { session, taskId } = refused;
        const completions = async () => ofTask(await world.log("service"), taskId, "complete").map((e) => e.status);

        const out = await signOut();
        await keptBeforeDeadline(refused, "sign-out");
        assertKeptUntil(out.alert, keptText.signOut, refused.deadline, "sign-out");
        assert.equal(await sessionRevoked(session), false, "sign-out: the session kept at the service");

        await signInThroughForm(w.win.desktop, w.user);
        await w.win.execute("window.confirm = () => true;");
        await settingsEntry(w.win.desktop, "revoke-device-button");
        const refusedRevoke = await waitForState(w.win.desktop, { alert: (a) => a.startsWith("The local connector stopped, but") });
        await keptBeforeDeadline(refused, "the revoke");
        assert.deepEqual([refusedRevoke.screen, refusedRevoke.status], ["connector-panel", STOPPED]);
        assertKeptUntil(refusedRevoke.alert, keptText.revoke, refused.deadline, "the revoke");
        assert.equal(await deviceRevoked(session.deviceId), false, "the revoke: the device kept at the service");
        assert.deepEqual((await world.log("service")).filter((e) => e.path === `/v1/devices/${session.deviceId}/revoke`), [], "the revoke: not asked of the service");

        const before = await connectFails("409:TURN_ATTEMPT_CONFLICT", "Connect before the deadline");
        await keptBeforeDeadline(refused, "Connect before the deadline");
        assertKeptUntil(before.setup, keptText.connect, refused.deadline, "Connect before the deadline");
        assert.deepEqual(await completions(), [409, 409], "Connect before the deadline: the completion sent again");

        assert.equal(await w.win.requestClose(), 0);
        await w.open();
        await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
        const restarted = await connectFails("409:TURN_ATTEMPT_CONFLICT", "Connect after a restart");
        await keptBeforeDeadline(refused, "Connect after a restart");
        assertKeptUntil(restarted.setup, keptText.connect, refused.deadline, "Connect after a restart");
        assert.equal((await providerCallsFor(refused.marker)).length, 1, "the provider asked once");

        await sleepUntil(refused.deadline.latest + 1000);
        const lapsed = await connectFails("connector_delivery_closed", "Connect after the deadline");
        assert.equal(lapsed.setup, LAPSED_TEXT);
        await letGo(refused, "Connect after the deadline");
        await connectWithApiKey(w.win, { apiKey: null });
        assert.deepEqual(await researchResumed("the next Connect"), session, "the same session resumed");
        await world.unscript("service", COMPLETE);
      },
    },
    {
      name: "every delivery status refused (403 ACCESS_DENIED): kept at sign-out and Connect until its deadline, let go after it",
      run: async () => {
        const refused = await refusedTurn("status refused", { expiresAt: Date.now() + 25_000 - GRACE_MS });
        await world.script("service", DELIVERY_STATUS, { status: 403, json: { error_code: "ACCESS_DENIED" }, repeat: true });

        const out = await signOut();
        await keptBeforeDeadline(refused, "sign-out");
        assertKeptUntil(out.alert, keptText.signOut, refused.deadline, "sign-out");
        assert.equal(await sessionRevoked(refused.session), false, "sign-out: the session kept at the service");

        await signInThroughForm(w.win.desktop, w.user);
        const before = await connectFails("403:ACCESS_DENIED", "Connect before the deadline");
        await keptBeforeDeadline(refused, "Connect before the deadline");
        assertKeptUntil(before.setup, keptText.connect, refused.deadline, "Connect before the deadline");

        await sleepUntil(refused.deadline.latest + 1000);
        const lapsed = await connectFails("connector_delivery_closed", "Connect after the deadline");
        assert.equal(lapsed.setup, LAPSED_TEXT);
        await letGo(refused, "Connect after the deadline");
        await connectWithApiKey(w.win, { apiKey: null });
        await researchResumed("the next Connect");
        await world.unscript("service", DELIVERY_STATUS);
      },
    },
    {
      name: "one delivery status answered 404 ROUTE_NOT_FOUND with the contract header: Connect fails, Sign out keeps the record, the next Connect delivers",
      run: async () => {
        const refused = await refusedTurn("route missing");
        await world.script("service", DELIVERY_STATUS, { status: 404, json: { error_code: "ROUTE_NOT_FOUND" } });

        const first = await connectFails("404:ROUTE_NOT_FOUND", "the first Connect");
        assertKeptUntil(first.setup, keptText.connect, refused.deadline, "the first Connect");
        assert.equal(await recordKept(refused.session), true, "the first Connect: the record kept");

        const out = await signOut();
        assertKeptUntil(out.alert, keptText.signOut, refused.deadline, "sign-out");
        assert.equal(await sessionRevoked(refused.session), false, "sign-out: the session kept at the service");

        await signInThroughForm(w.win.desktop, w.user);
        await connectWithApiKey(w.win, { apiKey: null });
        await researchResumed("the next Connect");
        const log = await world.log("service");
        const statuses = ofTask(log, refused.taskId, "delivery-status").map((e) => e.status);
        assert.deepEqual([statuses[0], statuses.slice(1).every((s) => s === 200)], [404, true], `one status answered 404, the others normally: ${statuses}`);
        assert.deepEqual(ofTask(log, refused.taskId, "complete").map((e) => e.status), [409, 200], "delivered by one more completion");
        await letGo(refused, "delivered");
      },
    },
    {
      name: "a kept delivery record whose sealing key is gone from the keyring: Connect lets it go, the journal left as it is, research goes on",
      run: async () => {
        const refused = await refusedTurn("sealing key gone");
        assert.equal(await w.win.requestClose(), 0);
        assert.ok(deleteDeliverySealingKeys() >= 1, "a sealing key deleted");
        await w.open();
        await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });

        const first = await connectFails("connector_delivery_closed", "the first Connect");
        assert.equal(first.setup, UNREADABLE_TEXT);
        assert.equal(await recordKept(refused.session), false, "the record let go");
        // Its turn could not be read from it: the journal keeps the reply, unretired.
        assert.equal(await retirement(refused.turn), null, "the journal left as it is");
        await connectWithApiKey(w.win, { apiKey: null });
        assert.deepEqual(await researchResumed("the next Connect"), refused.session, "the same session resumed");
        assert.equal((await providerCallsFor(refused.marker)).length, 1, "the provider asked once");
      },
    },
    {
      name: "every completion refused (409), past the deadline: the revoke lets the record go and goes through, Connect enrols a new device",
      run: async () => {
        const refused = await refusedTurn("revoked after the deadline", { always: true, expiresAt: Date.now() + 25_000 - GRACE_MS });
        await sleepUntil(refused.deadline.latest + 1000);
        const revoked = await revokeThroughMenu(w.win);
        assert.equal(revoked.alert, `${REVOKED_TEXT} ${LAPSED_REPLY_TEXT}`);
        await letGo(refused, "the revoke after the deadline");
        const log = await world.log("service");
        assert.deepEqual(ofTask(log, refused.taskId, "complete").map((e) => e.status), [409], "no completion sent by the revoke");
        assert.equal(await deviceRevoked(refused.session.deviceId), true, "the device revoked at the service");
        await world.unscript("service", COMPLETE);
        const now = await researchWorks("after the lapsed revoke");
        assert.notEqual(now.deviceId, refused.session.deviceId, "a new device enrolled");
      },
    },
    {
      name: "the session open refused (409) for good: Connect fails, Sign out, the revoke goes through, Connect enrols a new device",
      run: async () => {
        const old = await openSession(w.user.id);
        await signOut();
        await signInThroughForm(w.win.desktop, w.user);
        await world.script("service", SESSION_OPEN, { status: 409, json: { error_code: "SESSION_OPEN_CONFLICT" }, repeat: true });

        const refused = await connectFails("SESSION_OPEN_SELECTION_RECOVERY_REQUIRED", "Connect");
        assert.equal(refused.setup, OPEN_REFUSED_TEXT);
        await signOut();
        await signInThroughForm(w.win.desktop, w.user);
        assert.deepEqual(await hidden(["revoke-device-button"]), [false], "the revoke offered");

        const from = (await world.log("service")).length;
        const revoked = await revokeThroughMenu(w.win);
        assert.equal(revoked.alert, REVOKED_TEXT);
        const since = await serviceLog(from);
        assert.ok(since.some((e) => e.method === "POST" && e.path === "/v1/execution-sessions" && e.status === 409), "the begun open replayed and refused again");
        assert.deepEqual(since.filter((e) => e.method === "POST" && e.path === `/v1/devices/${old.deviceId}/revoke`).map((e) => e.status), [200]);
        assert.equal(await deviceRevoked(old.deviceId), true, "the device revoked at the service");

        await world.unscript("service", SESSION_OPEN);
        const now = await researchWorks("after the revoke");
        assert.notEqual(now.deviceId, old.deviceId, "a new device enrolled");
      },
    },
    {
      name: "the device keys gone from the keyring: the restart asks to enrol again, Sign out and in, Connect enrols a new device",
      run: async () => {
        const old = await openSession(w.user.id);
        const scope = await closedWithDeviceScope();
        await inKeyring(async (host) => {
          await host.ok("delete_device_credentials", { scope });
          assert.equal((await host.call("device_public_keys", { scope, createIfMissing: false })).err, "device_credentials_missing");
        });

        await w.open();
        const restarted = await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
        assert.equal(restarted.alert, KEYS_GONE_TEXT);
        assert.deepEqual(await hidden(["revoke-device-button"]), [true], "no device to revoke");

        await signOut();
        const signedIn = await signInThroughForm(w.win.desktop, w.user);
        assert.doesNotMatch(signedIn.alert, /device_credentials_missing/);

        const now = await researchWorks("a new device");
        assert.notEqual(now.deviceId, old.deviceId, "a new device enrolled");
        assert.equal(await deviceRevoked(old.deviceId), false, "the old device stays listed, not revoked");
      },
    },
    {
      name: "other device keys in the keyring: the restart asks to enrol again, Connect enrols the keyring's keys as a new device",
      run: async () => {
        const old = await openSession(w.user.id);
        const scope = await closedWithDeviceScope();
        const other = await inKeyring(async (host) => {
          await host.ok("delete_device_credentials", { scope });
          return host.ok("device_public_keys", { scope, createIfMissing: true });
        });

        await w.open();
        const restarted = await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
        assert.equal(restarted.alert, KEYS_GONE_TEXT);
        assert.deepEqual(await hidden(["revoke-device-button"]), [true], "no device to revoke");

        const from = (await world.log("service")).length;
        const now = await researchWorks("the keyring's keys");
        assert.notEqual(now.deviceId, old.deviceId, "a new device enrolled");
        const enrolments = (await serviceLog(from)).filter((e) => e.method === "POST" && e.path === "/v1/devices/enroll");
        assert.deepEqual(
          enrolments.map((e) => JSON.parse(e.body).signing_public_key_b64),
          [other.signing_public_key_b64],
          "the keys the keyring holds enrolled, none made in their place",
        );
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
