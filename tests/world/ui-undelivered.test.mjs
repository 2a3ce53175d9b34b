// A reply whose delivery can never be made does not keep the user in, in the real
// window against the fakes. The service refuses a turn's completion once (409), so its
// delivery record stays; then it no longer knows the task (every delivery-status query
// answered 404), or the account owner has revoked the device elsewhere (403
// "device_revoked"). "Sign out" and "Revoke this device" ask the delivery status once,
// end the record (the turn retired in the journal, the record cleared) and say
// that a saved reply could not be delivered; a device revoked elsewhere counts as
// revoked, and connecting afterwards enrols a new device and resumes research. A
// Connect instead first fails with "connector_delivery_closed", as for a delivery the
// service has closed, and the next one resumes research. One row restarts the program
// between the refusal and the user's step. In every row the provider answered the turn
// once, its completion went out once, and no other delivery was touched.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe } from "node:test";

import { inWorld, world } from "./control.mjs";
import { queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { oneUserWindow, openSession, researchResumed as researchResumedAt, rowsInTurn } from "./research-steps.mjs";
import { connectWithApiKey, revokeThroughMenu, signOutThroughMenu, storedDeliveries, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const UNDELIVERED_REPLY_TEXT = "A saved reply could not be delivered: its task has ended at the service.";
const REVOKED_TEXT = "Device revoked and local device keys removed.";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const DELIVERY_STATUS = "POST /v3/model-turns/:task_id/delivery-status";
const COMPLETE = "POST /v3/model-turns/:task_id/complete";
const STOPPED = "Signed in · connector stopped";
// A record of another delivery, planted beside the page's own, which nothing may touch.
const OTHER_RECORD = { key: `norva-device-registration-v2:another-user:customer-delivery:${crypto.randomUUID()}`, text: "a sealed record of another delivery" };

// Script for the page: puts OTHER_RECORD into its delivery database.
const plantOtherRecord = `
  await new Promise((resolve, reject) => {
    const open = indexedDB.open("norva-customer-delivery-v1");
    open.onupgradeneeded = () => open.transaction.abort();
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction("sealed-records", "readwrite");
      tx.objectStore("sealed-records").put(args[1], args[0]);
      tx.oncomplete = () => (db.close(), resolve());
      tx.onabort = () => reject(tx.error);
    };
  });`;

describe("a delivery that can never be made does not keep the user in", { skip, timeout: 900_000 }, () => {
  const w = oneUserWindow({ label: "undelivered", organization: "Undelivered Reply Ltd", question: QUESTION });
  const connected = () => w.connected();

  // A research turn that the provider answers and whose completion the service refuses
  // once: the connector stops with the delivery record stored.
  async function refusedCompletion(marker) {
    const session = await openSession(w.user.id);
    await world.script("service", COMPLETE, { status: 409, json: { error_code: "TURN_ATTEMPT_CONFLICT" } });
    const binding = sessionBinding({ userId: w.user.id, ...session });
    const { taskId, turn } = await queueResearchTurn(binding, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`);
    const stopped = await waitForState(w.win.desktop, { screen: "connector-panel", status: STOPPED }, 60_000);
    assert.match(stopped.alert, /^The local connector stopped \(desktop_api_turn_attempt_conflict\)/, marker);
    return { taskId, turn, marker, session, from: (await world.log("service")).length };
  }

  // The journal's retirement of the turn (null while it is not retired).
  async function retirement(turn) {
    const reply = await w.win.desktop.invoke("customer_turn_retirement", { kind: "openai_api", turn });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  }

  const storedRecords = () => storedDeliveries(w.win.desktop);

  // Nothing was sent twice for the turn, no other turn was asked about since its
  // refusal, its record is ended and the other delivery's record is as it was.
  async function expectEnded(row, { taskId, turn, marker, session, from }) {
    const log = await world.log("service");
    const ofTask = (action) => log.filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/${action}`);
    assert.deepEqual(ofTask("delivery-status").map((e) => e.status), [row.statusAnswer], `${row.name}: the delivery status asked once`);
    assert.deepEqual(ofTask("complete").map((e) => e.status), [409], `${row.name}: one completion`);
    assert.deepEqual(ofTask("fail"), [], `${row.name}: no failure reported`);
    const calls = (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`));
    assert.equal(calls.length, 1, `${row.name}: one provider request for the turn`);
    const others = log.slice(from).filter((e) => /^\/v3\/model-turns\/[^/]+\/.+/.test(e.path) && !e.path.startsWith(`/v3/model-turns/${taskId}/`));
    assert.deepEqual(others.map((e) => e.path), [], `${row.name}: no other turn asked about since the refusal`);
    // Retired (the page asks with no checksum to hold it to); the journal keeps the
    // reply it holds, and with it that reply's checksum.
    const retired = await retirement(turn);
    assert.match(retired?.response_checksum_sha256 ?? "", /^[0-9a-f]{64}$/, `${row.name}: retired: ${JSON.stringify(retired)}`);
    const { records, local } = await storedRecords();
    assert.deepEqual(
      Object.keys(records).filter((k) => k.endsWith(`:customer-delivery:${session.executionSessionId}`)),
      [],
      `${row.name}: the record cleared`,
    );
    assert.deepEqual(local, [], `${row.name}: nothing in local storage`);
    assert.equal(records[OTHER_RECORD.key], OTHER_RECORD.text, `${row.name}: the other delivery's record untouched`);
  }

  const signOut = () => signOutThroughMenu(w.win.desktop);
  const revoke = () => revokeThroughMenu(w.win);

  const researchResumed = (what) => researchResumedAt(w.win, w.user.id, what);

  // How the service stands when the user acts: it no longer knows the task, or the
  // device was revoked elsewhere.
  const gone = {
    task: {
      statusAnswer: 404,
      set: () => world.script("service", DELIVERY_STATUS, { status: 404, json: { error_code: "NOT_FOUND" }, repeat: true }),
    },
    device: {
      statusAnswer: 403,
      set: async (refused) => {
        await world.unscript("service", DELIVERY_STATUS);
        await world.revokeDevice(refused.session.deviceId);
      },
    },
  };

  const rows = [
    {
      name: "the task gone: a sign-out",
      gone: "task",
      act: async () => {
        const out = await signOut();
        assert.equal(out.alert, UNDELIVERED_REPLY_TEXT);
      },
    },
    {
      name: "the task gone: Connect, then Connect again",
      gone: "task",
      act: async () => {
        await connectWithApiKey(w.win, { apiKey: null });
        const failed = await waitForState(w.win.desktop, { alert: (text) => text.includes("connector_delivery_closed") }, 30_000);
        assert.equal(failed.alert, "connector_delivery_closed");
        assert.equal(failed.screen, "connector-panel");
      },
      // The record ended with the failed Connect; the next one resumes research.
      then: async (refused) => {
        await connectWithApiKey(w.win, { apiKey: null });
        const session = await researchResumed("the next Connect");
        assert.deepEqual(session, refused.session, "the same session resumed");
      },
    },
    {
      name: "the device revoked elsewhere: a revoke, then Connect",
      gone: "device",
      // The service refuses the device's revoke as it refuses all else of the device:
      // that counts as done.
      act: async (refused) => {
        const revoked = await revoke();
        assert.equal(revoked.alert, `${REVOKED_TEXT} ${UNDELIVERED_REPLY_TEXT}`);
        const revokes = (await world.log("service")).filter((e) => e.method === "POST" && e.path === `/v1/devices/${refused.session.deviceId}/revoke`);
        assert.deepEqual(revokes.map((e) => [e.status, e.errorCode]), [[403, "device_revoked"]]);
      },
      then: async (refused) => {
        await connectWithApiKey(w.win, { apiKey: null });
        const session = await researchResumed("Connect after the revoke");
        assert.notEqual(session.deviceId, refused.session.deviceId, "a new device enrolled");
      },
    },
    {
      name: "the task gone, the program restarted: a revoke",
      gone: "task",
      restart: true,
      act: async () => {
        const revoked = await revoke();
        assert.equal(revoked.alert, `${REVOKED_TEXT} ${UNDELIVERED_REPLY_TEXT}`);
      },
    },
    {
      name: "the device revoked elsewhere: a sign-out",
      gone: "device",
      act: async () => {
        const out = await signOut();
        assert.equal(out.alert, UNDELIVERED_REPLY_TEXT);
      },
    },
  ];

  // Each row goes on from where the one before left the window.
  const inTurn = rowsInTurn({ timeout: 180_000 });
  for (const [n, row] of rows.entries()) {
    inTurn(row.name, async () => {
      await connected();
      const refused = await refusedCompletion(`turn ${n + 1}`);
      if (n === 0) {
        const planted = await w.win.desktop.inPage(`${plantOtherRecord} return true;`, [OTHER_RECORD.key, OTHER_RECORD.text]);
        assert.equal(planted, true, JSON.stringify(planted));
      }
      assert.equal(await retirement(refused.turn), null, "not retired before the user's step");
      await gone[row.gone].set(refused);
      if (row.restart) {
        // The close stops with the delivery pending and asks the service nothing of it.
        assert.equal(await w.win.requestClose(), 0);
        await w.open();
        await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
      }
      await row.act(refused);
      await expectEnded({ name: row.name, statusAnswer: gone[row.gone].statusAnswer }, refused);
      await row.then?.(refused);
    });
  }
});
