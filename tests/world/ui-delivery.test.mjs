// Delivery records and contract times in the window's own engine, where local storage
// holds about 5 MiB and the date parser reads fewer forms than the contract allows: the
// page's modules run in the page against the real native seal, a claim of the largest
// size the contract allows with an expiry in lower case is claimed, stored, invoked and
// delivered by the connected page, and a record that an earlier build left in local
// storage is found after a restart, delivered from the journal and removed, a database
// of an earlier layout (no record versions) is upgraded in place with its record kept
// and turns go through it, and channels leased before they have messages are claimed
// no faster than the idle delay. Prints the time from the claim to the delivery of the
// largest turn.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { pathToFileURL } from "node:url";

import { accountOwner, inWorld, world } from "./control.mjs";
import { customerTurn, sessionBinding } from "./journey-turns.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { asciiCanonicalJson } from "./service-crypto.mjs";
import { forgetStoredSession, signInThroughForm } from "./ui-steps.mjs";
import { repoRoot } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const appDir = path.join(repoRoot, "app");

// The contract's largest turn payload (1,024 bytes below the sealed payload limit) and
// the longest claim ciphertext.
const TURN_PAYLOAD_LIMIT = 4_194_304 - 1024;
const MAX_CIPHERTEXT_B64 = 5_592_408;

// The page modules under test, bundled by the app's esbuild into one script that the
// test runs in the page (as window.__norvaDeliveryTest).
async function pageModules() {
  const { generateContract } = await import(pathToFileURL(path.join(appDir, "contract-gen.mjs")).href);
  await generateContract();
  const { build } = createRequire(path.join(appDir, "package.json"))("esbuild");
  const result = await build({
    stdin: {
      contents: [
        'export { readDateTime } from "./src/contract/formats";',
        'export { CustomerDeliveryStore, deliveryRecordKey } from "./src/delivery/store";',
        'export { DELIVERY_DATABASE, IndexedDbTexts, deliveryTexts } from "./src/delivery/storage";',
        'export { DeliveryCipher } from "./src/bridge/bridges";',
      ].join("\n"),
      resolveDir: appDir,
      loader: "ts",
    },
    bundle: true,
    platform: "browser",
    format: "iife",
    globalName: "__norvaDeliveryTest",
    target: ["es2022"],
    write: false,
    logLevel: "warning",
  });
  return `${result.outputFiles[0].text}\nwindow.__norvaDeliveryTest = __norvaDeliveryTest;`;
}

// Days since 1970-01-01 of a proleptic Gregorian date, without the Date object.
function civilDays(year, month, day) {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  return era * 146_097 + yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy - 719_468;
}

// The instant of the given wall time at the given offset (minutes east of UTC).
function instant([year, month, day, hour, minute, second, ms = 0], offset = 0) {
  return civilDays(year, month, day) * 86_400_000 + ((hour * 60 + minute - offset) * 60 + second) * 1000 + ms;
}

// Forms of the contract's date-time and the instant each names; null: not a date-time.
const DATE_TIMES = [
  ["2030-01-01T00:00:00Z", instant([2030, 1, 1, 0, 0, 0])],
  ["2030-01-01t00:00:00z", instant([2030, 1, 1, 0, 0, 0])],
  ["2030-01-01T00:00:00z", instant([2030, 1, 1, 0, 0, 0])],
  ["2030-01-01 00:00:00Z", instant([2030, 1, 1, 0, 0, 0])],
  ["2030-01-01\t00:00:00Z", instant([2030, 1, 1, 0, 0, 0])],
  ["2030-06-15T12:34:56+02:00", instant([2030, 6, 15, 12, 34, 56], 120)],
  ["2030-06-15t12:34:56.7-05:30", instant([2030, 6, 15, 12, 34, 56, 700], -330)],
  ["2030-06-15 12:34:56-00:00", instant([2030, 6, 15, 12, 34, 56])],
  ["2030-06-15T00:00:00+23:59", instant([2030, 6, 15, 0, 0, 0], 1439)],
  ["2030-06-15T12:34:56.123456789z", instant([2030, 6, 15, 12, 34, 56, 123])],
  ["2030-06-15T12:34:56.05Z", instant([2030, 6, 15, 12, 34, 56, 50])],
  ["2016-12-31T23:59:60Z", instant([2016, 12, 31, 23, 59, 60])],
  ["2016-12-31t22:59:60.5-01:00", instant([2016, 12, 31, 22, 59, 60, 500], -60)],
  ["2017-01-01 00:59:60+01:00", instant([2017, 1, 1, 0, 59, 60], 60)],
  ["2024-02-29T00:00:00Z", instant([2024, 2, 29, 0, 0, 0])],
  ["0001-01-01T00:00:00Z", instant([1, 1, 1, 0, 0, 0])],
  ["9999-12-31T23:59:59.999Z", instant([9999, 12, 31, 23, 59, 59, 999])],
  ["2030-01-01T00:00:00", null],
  ["2030-01-01T00:00Z", null],
  ["2030-01-01T00:00:00+01", null],
  ["2030-02-29T00:00:00Z", null],
  ["2030-01-01T24:00:00Z", null],
  ["2030-01-01T12:00:60Z", null],
  ["2030-01-01", null],
  ["", null],
];

// A claim that its contract accepts, with a ciphertext of `length` characters.
function claimRecord(length) {
  return {
    task_id: crypto.randomUUID(),
    attempt: 1,
    request_kind: "responses_turn",
    protocol_version: "v3",
    profile_id: "delivery-probe",
    profile_version: "1",
    requested_model_identifier: "gpt-5.6-sol",
    required_provider_model_revision: "gpt-5.6-sol",
    model_assurance: "reference",
    ciphertext_b64: "A".repeat(length),
    encryption_key_id: crypto.randomUUID(),
    server_idempotency_key: `turn-${crypto.randomUUID()}`,
    provider_idempotency_key: `provider-${crypto.randomUUID()}`,
    max_output_tokens: 4096,
    timeout_seconds: 300,
    expires_at: new Date(Date.now() + 600_000).toISOString().toLowerCase(),
  };
}

function identityRecord() {
  return {
    userId: crypto.randomUUID(),
    deviceId: crypto.randomUUID(),
    executionSessionId: crypto.randomUUID(),
    signingKeyId: crypto.randomUUID(),
    connectorKind: "openai_api",
  };
}

// The research turn of the largest size: its question fills the turn up to the limit.
function largestTurn(binding) {
  const caseId = crypto.randomUUID();
  const runId = crypto.randomUUID();
  const probe = customerTurn(binding, { caseId, runId, phase: "research", role: "preparer", question: "" });
  const room = TURN_PAYLOAD_LIMIT - asciiCanonicalJson(probe.turn).length;
  const made = customerTurn(binding, { caseId, runId, phase: "research", role: "preparer", question: "q".repeat(room) });
  // The question's checksum has a fixed length: the turn is exactly at the limit.
  assert.equal(asciiCanonicalJson(made.turn).length, TURN_PAYLOAD_LIMIT);
  assert.equal(JSON.stringify(made.turn).length, TURN_PAYLOAD_LIMIT);
  return made;
}

// Script for the page: `keys` and `records` (by key) of the delivery database.
const databaseRecords = `
  const { keys, records } = await (async () => {
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open(window.__norvaDeliveryTest.DELIVERY_DATABASE);
      // Only the page makes the database; the test never does.
      r.onupgradeneeded = () => r.transaction.abort();
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    const store = db.transaction("sealed-records", "readonly").objectStore("sealed-records");
    const [keys, values] = await Promise.all([store.getAllKeys(), store.getAll()].map((q) => new Promise((resolve, reject) => {
      q.onsuccess = () => resolve(q.result);
      q.onerror = () => reject(q.error);
    })));
    db.close();
    const records = {};
    keys.forEach((k, i) => (records[k] = values[i]));
    return { keys, records };
  })();`;

// Script for the page: makes the database `name` (an expression; the delivery database
// unless given) as an earlier build left it (version 1 with "sealed-records" only),
// holding plantText under plantKey; fails when the database exists already.
const plantEarlierLayout = (name = "window.__norvaDeliveryTest.DELIVERY_DATABASE") => `
  await (async () => {
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open(${name}, 1);
      let made = false;
      r.onupgradeneeded = () => {
        made = true;
        r.result.createObjectStore("sealed-records");
      };
      r.onsuccess = () => (made ? resolve(r.result) : (r.result.close(), reject(new Error("the delivery database existed already"))));
      r.onerror = () => reject(r.error);
    });
    const tx = db.transaction("sealed-records", "readwrite");
    tx.objectStore("sealed-records").put(plantText, plantKey);
    await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error); });
    db.close();
  })();`;

// Script for the page: the version and stores of the database `name` (in `layout`).
const databaseLayout = (name = "window.__norvaDeliveryTest.DELIVERY_DATABASE") => `
  const layout = await new Promise((resolve, reject) => {
    const r = indexedDB.open(${name});
    r.onupgradeneeded = () => r.transaction.abort();
    r.onsuccess = () => {
      const db = r.result;
      resolve({ version: db.version, stores: [...db.objectStoreNames].sort() });
      db.close();
    };
    r.onerror = () => reject(r.error);
  });`;

// What `read` gives once `done` holds of it (or a read fails), else its last reading for
// the assertions to show: the page clears a delivered turn's record when the service's
// answer to the completion reaches it, just after the service has counted the turn.
function settled(read, done, what) {
  return until(async () => {
    const value = await read();
    return value.error || done(value) ? value : null;
  }, what, { timeoutMs: 20_000 }).catch(() => read());
}

async function providerCalls() {
  return (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses");
}

describe("delivery records and contract times in the window's engine", { skip, timeout: 900_000 }, () => {
  let root;
  let win;
  let bundle;
  const shots = { count: 0 };

  before(async () => {
    bundle = await pageModules();
    await world.reset();
    await forgetStoredSession();
    root = mkdtempSync(path.join(os.tmpdir(), "norva-delivery-"));
    mkdirSync(path.join(root, "Documents"));
  });

  // A test that failed with its window open, or signed in, leaves neither to the next.
  afterEach(async () => {
    if (!win) return;
    await win.dispose();
    win = null;
    await world.reset();
    await forgetStoredSession();
  });

  after(() => {
    if (root) rmSync(root, { recursive: true, force: true });
  });

  // Each test has a data folder of its own (a restart within a test reuses it).
  const open = async (label, data = label) => {
    const w = await JourneyWindow.open({ dataHome: path.join(root, data), home: root, shots, label });
    await w.execute(bundle);
    return w;
  };

  it("reads every form of the contract's date-time as the instant it names", async () => {
    win = await open("dates");
    const read = await win.desktop.inPage(
      `const m = window.__norvaDeliveryTest;
       return args[0].map((text) => [text, m.readDateTime(text), Date.parse(text)]);`,
      [DATE_TIMES.map(([text]) => text)],
    );
    assert.ok(Array.isArray(read), JSON.stringify(read));
    for (const [i, [text, expected]] of DATE_TIMES.entries()) assert.equal(read[i][1], expected, JSON.stringify(text));
    const refusedByEngine = read.filter(([, ours, engine]) => ours !== null && engine !== ours).map(([text]) => text);
    console.log(`forms the engine's Date.parse misreads or refuses: ${JSON.stringify(refusedByEngine)}`);
    await win.dispose();
    win = null;
  });

  it("keeps a record of the largest claim through the native seal; a record of an earlier build is moved out of local storage", async () => {
    win = await open("store");
    const outcome = await win.desktop.inPage(
      `const m = window.__norvaDeliveryTest;
       const [identity, largest, small] = args;
       const cipher = new m.DeliveryCipher();
       const code = (e) => (e && e.code) || (e && e.message) || String(e);
       const out = {};
       // Local storage alone cannot hold the record of the largest claim.
       const localKey = m.deliveryRecordKey("norva-device-registration-v2:local", identity.executionSessionId);
       out.local = await new m.CustomerDeliveryStore(localStorage, localKey, identity, cipher).save(largest).then(() => "saved", code);
       out.localLeft = localStorage.getItem(localKey);

       const key = m.deliveryRecordKey("norva-device-registration-v2:largest", identity.executionSessionId);
       const store = new m.CustomerDeliveryStore(m.deliveryTexts(localStorage), key, identity, cipher);
       let t = performance.now();
       const written = await store.save(largest);
       out.saveMs = performance.now() - t;
       out.inLocalStorage = localStorage.getItem(key) !== null;
       t = performance.now();
       const loaded = await store.load();
       out.loadMs = performance.now() - t;
       // Member order aside.
       const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
       out.loadedSame = canon(loaded) === canon(written);
       out.ciphertextChars = loaded.claim.ciphertext_b64.length;
       t = performance.now();
       const ready = await store.markReady(written);
       out.markReadyMs = performance.now() - t;
       out.readyChanged = await store.markFailed(ready, { code: "connector_aborted", providerCallConclusivelyAbsent: true }).then(() => "marked", code);
       t = performance.now();
       await store.clear(ready);
       out.clearMs = performance.now() - t;
       out.afterClear = await store.load();

       // The earlier build's record in local storage, read through the page's storage.
       const oldKey = m.deliveryRecordKey("norva-device-registration-v2:earlier", identity.executionSessionId);
       const earlier = await new m.CustomerDeliveryStore(localStorage, oldKey, identity, cipher).save(small);
       const now = new m.CustomerDeliveryStore(m.deliveryTexts(localStorage), oldKey, identity, cipher);
       const recovered = await now.load();
       out.recoveredSame = canon(recovered) === canon(earlier);
       out.oldLeft = localStorage.getItem(oldKey);
       await now.clear(recovered);
       out.oldAfterClear = await now.load();
       ${databaseRecords}
       out.databaseKeys = keys;
       return out;`,
      [identityRecord(), claimRecord(MAX_CIPHERTEXT_B64), claimRecord(400)],
    );
    console.log(
      `largest record: save ${outcome.saveMs?.toFixed(0)} ms, load ${outcome.loadMs?.toFixed(0)} ms, ` +
        `markReady ${outcome.markReadyMs?.toFixed(0)} ms, clear ${outcome.clearMs?.toFixed(0)} ms`,
    );
    assert.equal(outcome.error, undefined, outcome.error);
    assert.equal(outcome.local, "connector_delivery_write_failed");
    assert.equal(outcome.localLeft, null);
    assert.equal(outcome.inLocalStorage, false);
    assert.equal(outcome.loadedSame, true);
    assert.equal(outcome.ciphertextChars, MAX_CIPHERTEXT_B64);
    assert.equal(outcome.readyChanged, "connector_delivery_invalid");
    assert.equal(outcome.afterClear, null);
    assert.equal(outcome.recoveredSame, true);
    assert.equal(outcome.oldLeft, null);
    assert.equal(outcome.oldAfterClear, null);
    assert.deepEqual(outcome.databaseKeys, []);
    await win.dispose();
    win = null;
  });

  it("upgrades a database of an earlier layout in place, keeping its record, once another connection lets go", async () => {
    win = await open("earlier-layout");
    const outcome = await win.desktop.inPage(
      `const m = window.__norvaDeliveryTest;
       const [identity, claim] = args;
       const cipher = new m.DeliveryCipher();
       const code = (e) => (e && e.code) || (e && e.message) || String(e);
       const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
       const out = {};
       // The earlier build's record: sealed by the program, kept in "sealed-records" alone.
       const plantKey = m.deliveryRecordKey("norva-device-registration-v2:earlier-layout", identity.executionSessionId);
       const written = await new m.CustomerDeliveryStore(localStorage, plantKey, identity, cipher).save(claim);
       const plantText = localStorage.getItem(plantKey);
       localStorage.removeItem(plantKey);
       ${plantEarlierLayout()}
       // A connection of another page that stays open when asked to let the upgrade in.
       const holder = await new Promise((resolve, reject) => {
         const r = indexedDB.open(m.DELIVERY_DATABASE);
         r.onsuccess = () => resolve(r.result);
         r.onerror = () => reject(r.error);
       });
       out.asked = 0;
       holder.onversionchange = () => out.asked++;
       const store = new m.CustomerDeliveryStore(m.deliveryTexts(localStorage), plantKey, identity, cipher);
       out.whileHeld = await store.load().then(() => "loaded", code);
       holder.close();
       const loaded = await store.load();
       out.loadedSame = canon(loaded) === canon(written);
       ${databaseLayout()}
       out.layout = layout;
       // Written, read back and cleared through the upgraded layout.
       const ready = await store.markReady(loaded);
       out.readyRead = canon(await store.load()) === canon(ready);
       await store.clear(ready);
       out.afterClear = await store.load();
       ${databaseRecords}
       out.databaseKeys = keys;

       // Pages that find the earlier layout at the same time all upgrade it to one layout
       // and read its record.
       {
         const raceDatabase = "norva-delivery-upgrade-race";
         ${plantEarlierLayout("raceDatabase")}
         out.raced = await Promise.all([1, 2, 3].map(() => new m.IndexedDbTexts(indexedDB, raceDatabase).get(plantKey).then((text) => text === plantText, code)));
         ${databaseLayout("raceDatabase")}
         out.racedLayout = layout;
       }
       return out;`,
      [identityRecord(), claimRecord(400)],
    );
    assert.equal(outcome.error, undefined, outcome.error);
    assert.deepEqual(outcome.raced, [true, true, true]);
    assert.deepEqual(outcome.racedLayout, { version: 2, stores: ["record-versions", "sealed-records"] });
    assert.equal(outcome.asked, 1, "the open connection was asked to close");
    assert.equal(outcome.whileHeld, "connector_delivery_store_unavailable");
    assert.equal(outcome.loadedSame, true, "the earlier build's record is read");
    assert.deepEqual(outcome.layout, { version: 2, stores: ["record-versions", "sealed-records"] });
    assert.equal(outcome.readyRead, true);
    assert.equal(outcome.afterClear, null);
    assert.deepEqual(outcome.databaseKeys, []);
    await win.dispose();
    win = null;
  });

  it("delivers a turn through a database of an earlier layout that the program upgrades, and keeps the record it held", async () => {
    const user = await accountOwner("Earlier Layout Ltd");
    win = await open("earlier-layout-flow");
    const identity = identityRecord();
    const earlierClaim = claimRecord(400);
    const planted = await win.desktop.inPage(
      `const m = window.__norvaDeliveryTest;
       const [identity, claim] = args;
       const plantKey = m.deliveryRecordKey("norva-device-registration-v2:earlier-layout", identity.executionSessionId);
       await new m.CustomerDeliveryStore(localStorage, plantKey, identity, new m.DeliveryCipher()).save(claim);
       const plantText = localStorage.getItem(plantKey);
       localStorage.removeItem(plantKey);
       ${plantEarlierLayout()}
       ${databaseLayout()}
       return { key: plantKey, layout };`,
      [identity, earlierClaim],
    );
    assert.equal(planted.error, undefined, planted.error);
    assert.deepEqual(planted.layout, { version: 1, stores: ["sealed-records"] });

    await signInThroughForm(win.desktop, user);
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.choose("#connector-form select[name=requestedModelIdentifier]", "gpt-5.6-sol");
    await win.type("#connector-form input[name=apiKey]", "sk-delivery-key");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    const session = await until(async () => {
      const state = await world.serviceState();
      const device = state.devices.find((d) => d.user === user.id && !d.revoked);
      const s = device && state.sessions.find((x) => x.deviceId === device.device_id && !x.revoked);
      return s ? { deviceId: device.device_id, executionSessionId: s.execution_session_id } : null;
    }, "the execution session the page opened");
    const binding = sessionBinding({ userId: user.id, ...session });
    const { turn, claim } = customerTurn(binding, { caseId: crypto.randomUUID(), runId: crypto.randomUUID(), phase: "research", role: "preparer", question: "Is VAT due?" });
    const taskId = crypto.randomUUID();
    await world.queueTurn({ task_id: taskId, plaintext: JSON.stringify(turn), ...claim });
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the turn delivered");
    assert.deepEqual((await world.serviceState()).failures, []);

    // The program's turn went through the upgraded database and was cleared; the earlier
    // build's record is still there and reads back.
    const readKept = () =>
      win.desktop.inPage(
        `const m = window.__norvaDeliveryTest;
         const [identity, key] = args;
         ${databaseLayout()}
         ${databaseRecords}
         const record = await new m.CustomerDeliveryStore(m.deliveryTexts(localStorage), key, identity, new m.DeliveryCipher()).load();
         return { layout, keys, task: record && record.claim.task_id };`,
        [identity, planted.key],
      );
    const kept = await settled(readKept, (read) => read.keys.length === 1, "the delivered turn's record cleared");
    assert.equal(kept.error, undefined, kept.error);
    assert.deepEqual(kept.layout, { version: 2, stores: ["record-versions", "sealed-records"] });
    assert.deepEqual(kept.keys, [planted.key]);
    assert.equal(kept.task, earlierClaim.task_id, "the earlier build's record is read");
    await win.dispose();
    win = null;
    // The next test starts with a fresh world and signed out.
    await world.reset();
    await forgetStoredSession();
  });

  it("delivers the largest claim with a lower-case expiry, and a record an earlier build left in local storage after a restart", async () => {
    const user = await accountOwner("Delivery Records Ltd");
    win = await open("flow");
    await signInThroughForm(win.desktop, user);
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.choose("#connector-form select[name=requestedModelIdentifier]", "gpt-5.6-sol");
    await win.type("#connector-form input[name=apiKey]", "sk-delivery-key");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    const session = await until(async () => {
      const state = await world.serviceState();
      const device = state.devices.find((d) => d.user === user.id && !d.revoked);
      const s = device && state.sessions.find((x) => x.deviceId === device.device_id && !x.revoked);
      return s ? { deviceId: device.device_id, executionSessionId: s.execution_session_id } : null;
    }, "the execution session the page opened");
    const binding = sessionBinding({ userId: user.id, ...session });

    // The largest turn, its claim expiring at a time written in lower case.
    const { turn, claim } = largestTurn(binding);
    const taskId = crypto.randomUUID();
    const expires = new Date(Date.now() + 600_000).toISOString().replace("T", "t").replace("Z", "z");
    await world.queueTurn({ task_id: taskId, plaintext: JSON.stringify(turn), ...claim, expires_at: expires });
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the largest turn delivered", {
      timeoutMs: 120_000,
    });
    const state = await world.serviceState();
    assert.deepEqual(state.failures, []);
    const log = await world.log("service");
    const started = log.find((e) => e.path === `/v3/model-turns/${taskId}/provider-started`);
    const claimed = log.filter((e) => e.path === "/v3/model-turns/claim" && e.at <= started.at).at(-1);
    const completed = log.find((e) => e.path === `/v3/model-turns/${taskId}/complete` && e.answeredAt);
    const [call] = await providerCalls();
    assert.ok(call.body.length > TURN_PAYLOAD_LIMIT - 10_000, "the whole input reached the provider");
    const total = completed.answeredAt - claimed.at;
    const provider = call.answeredAt - call.at;
    console.log(
      `largest turn: claim to delivery ${total} ms, of which the provider ${provider} ms; claim answered ` +
        `${claimed.answeredAt - claimed.at} ms, then provider-started after ${started.at - claimed.answeredAt} ms (record written, ` +
        `envelope opened and checked, turn prepared), provider request after ${call.at - started.at} ms, ` +
        `completion ${completed.at - call.answeredAt} ms after the provider's answer (record marked ready, result signed)`,
    );
    // Retired and cleared after its completion.
    await until(async () => {
      const stored = await win.desktop.inPage(`${databaseRecords} return { keys, local: Object.keys(localStorage).filter((k) => k.includes(":customer-delivery:")) };`);
      return stored.keys?.length === 0 && stored.local.length === 0;
    }, "the largest turn's record cleared");

    // A turn whose result is held at the service while the program is killed: its
    // record stays behind in the database.
    await world.script("service", "POST /v3/model-turns/:task_id/complete", { hold: "killed", status: 503, json: { error_code: "held_by_the_test" } });
    const small = customerTurn(binding, { caseId: crypto.randomUUID(), runId: crypto.randomUUID(), phase: "research", role: "preparer", question: "Is VAT due?" });
    const heldTask = crypto.randomUUID();
    await world.queueTurn({ task_id: heldTask, plaintext: JSON.stringify(small.turn), ...small.claim });
    await until(async () => (await world.log("service")).some((e) => e.path === `/v3/model-turns/${heldTask}/complete`), "the held turn's result on its way");
    await win.kill();

    // After the restart the record is where an earlier build kept it: in local storage.
    win = await open("flow-restarted", "flow");
    await win.waitForScreen("connector-panel");
    const moved = await win.desktop.inPage(
      `${databaseRecords}
       const key = keys.find((k) => k.endsWith(":customer-delivery:" + args[0]));
       if (!key) return { keys };
       const db2 = await new Promise((resolve, reject) => {
         const r = indexedDB.open(window.__norvaDeliveryTest.DELIVERY_DATABASE);
         r.onsuccess = () => resolve(r.result);
         r.onerror = () => reject(r.error);
       });
       const tx2 = db2.transaction(["sealed-records", "record-versions"], "readwrite");
       tx2.objectStore("sealed-records").delete(key);
       tx2.objectStore("record-versions").delete(key);
       await new Promise((resolve, reject) => { tx2.oncomplete = resolve; tx2.onabort = () => reject(tx2.error); });
       db2.close();
       localStorage.setItem(key, records[key]);
       return { key };`,
      [session.executionSessionId],
    );
    assert.ok(moved.key, `no record of the session in the database: ${JSON.stringify(moved)}`);
    const callsBefore = (await providerCalls()).length;
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === heldTask), "the recovered turn delivered", {
      timeoutMs: 120_000,
    });
    await world.release("service", "killed");
    assert.equal((await providerCalls()).length, callsBefore, "delivered from the journal, without a second provider request");
    const readLeft = () => win.desktop.inPage(`${databaseRecords} return { keys, local: localStorage.getItem(args[0]) };`, [moved.key]);
    const left = await settled(readLeft, (read) => read.keys.length === 0 && read.local === null, "the recovered record removed");
    assert.deepEqual(left, { keys: [], local: null }, "the recovered record is removed from both places");
    assert.deepEqual((await world.serviceState()).failures, []);

    // A service that leases channels before it has messages for them: the connected
    // page claims no faster than once per idle delay (750 ms).
    for (let i = 0; i < 40; i++) await world.queueChannel({ role: "owner", messages: [] });
    const from = Date.now();
    await new Promise((resolve) => setTimeout(resolve, 6_000));
    const to = Date.now();
    const claims = (await world.log("service")).filter((e) => e.path === "/v3/model-invocations/claim" && e.at >= from && e.at <= to);
    const delays = Math.ceil((to - from) / 750);
    console.log(`channel claims in ${to - from} ms of empty channels: ${claims.length}`);
    assert.ok(claims.length <= delays + 2, `${claims.length} claims in ${delays} idle delays`);
    assert.ok((await world.serviceState()).channels.filter((c) => c.released).length >= 4, "the channels were claimed and released");
  });
});
