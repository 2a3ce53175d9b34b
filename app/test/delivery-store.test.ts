import assert from "node:assert/strict";
import { test } from "node:test";
import { asciiCanonicalJson } from "../src/encoding/canonical";
import {
  CustomerDeliveryStore,
  deliveryRecordKey,
  type DeliveryIdentity,
  type DeliveryRecord,
  type DeliveryStorage,
  type SealedTextStore,
} from "../src/delivery/store";
import { MigratingTexts } from "../src/delivery/storage";
import { baseClaim, IDS } from "./fixtures/turn";

const IDENTITY: DeliveryIdentity = {
  userId: IDS.user,
  deviceId: IDS.device,
  executionSessionId: IDS.session,
  signingKeyId: IDS.signingKey,
  connectorKind: "openai_api",
};
const KEY = deliveryRecordKey("norva-device-registration-v2:https://api.example:https://auth.example:" + IDS.user, IDS.session);

class MemoryStorage implements DeliveryStorage {
  items = new Map<string, string>();
  dropWrites = false;
  dropRemoves = false;
  throwOnWrite = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.throwOnWrite) throw new Error("QuotaExceededError");
    if (!this.dropWrites) this.items.set(key, value);
  }
  removeItem(key: string) {
    if (!this.dropRemoves) this.items.delete(key);
  }
}

// Seals by wrapping the value with its identity; opening under another identity fails the
// way the native side does. `during` runs inside every native call, as another writer could.
class FakeCipher {
  during: (() => void) | null = null;
  sealed: string | null = null;
  async seal(identity: DeliveryIdentity, value: unknown) {
    this.during?.();
    if (this.sealed !== null) return this.sealed;
    return "CD1" + Buffer.from(JSON.stringify({ identity: asciiCanonicalJson(identity), value })).toString("base64");
  }
  async open(identity: DeliveryIdentity, text: string) {
    this.during?.();
    const inner = JSON.parse(Buffer.from(text.slice(3), "base64").toString("utf8"));
    if (inner.identity !== asciiCanonicalJson(identity)) throw "connector_delivery_authentication_failed";
    return inner.value;
  }
}

function setup(identity: DeliveryIdentity = IDENTITY, key = KEY) {
  const storage = new MemoryStorage();
  const cipher = new FakeCipher();
  return { storage, cipher, store: new CustomerDeliveryStore(storage, key, identity, cipher) };
}

async function rejectsWith(promise: Promise<unknown>, code: string, name: string) {
  await assert.rejects(promise, (e: unknown) => (e instanceof Error ? (e as Error & { code?: string }).code ?? e.message : e) === code, name);
}

test("a record goes from written to ready and is cleared", async () => {
  const { storage, store } = setup();
  assert.equal(await store.load(), null);
  const written = await store.save(baseClaim());
  assert.equal(written.version, 1);
  assert.deepEqual(written.identity, IDENTITY);
  assert.ok(Number.isSafeInteger(written.claimedAt) && written.claimedAt > 0);
  assert.equal(written.completedAt, null);
  assert.equal(written.failure, null);
  assert.match(written.completionKey, /^complete-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(written.failureKey, /^fail-[0-9a-f-]{36}$/);
  assert.notEqual(written.completionKey.slice(9), written.failureKey.slice(5));
  assert.ok(storage.getItem(KEY)!.startsWith("CD1"));
  assert.deepEqual(await store.load(), written);

  const ready = await store.markReady(written);
  assert.match(ready.completedAt!, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  assert.deepEqual({ ...ready, completedAt: null }, written, "only completedAt changes");
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(await store.markReady(ready), ready, "a second delivery keeps the first completion time");
  // Member order of the caller's record does not matter.
  const reordered = Object.fromEntries(Object.entries(ready).reverse()) as unknown as DeliveryRecord;
  await store.clear(reordered);
  assert.equal(storage.getItem(KEY), null);
  assert.equal(await store.load(), null);
});

test("failures are set once and never mixed with readiness", async () => {
  const { store } = setup();
  const written = await store.save(baseClaim());
  const failure = { code: "connector_provider_outcome_uncertain", providerCallConclusivelyAbsent: false };
  const failed = await store.markFailed(written, failure);
  assert.deepEqual(failed.failure, failure);
  assert.deepEqual(await store.markFailed(failed, { providerCallConclusivelyAbsent: false, code: failure.code }), failed, "same failure again");
  await rejectsWith(store.markFailed(failed, { ...failure, providerCallConclusivelyAbsent: true }), "connector_delivery_invalid", "another failure");
  await rejectsWith(store.markReady(failed), "connector_delivery_invalid", "ready after failed");

  const other = setup();
  const ready = await other.store.markReady(await other.store.save(baseClaim()));
  await rejectsWith(other.store.markFailed(ready, failure), "connector_delivery_invalid", "failed after ready");

  const third = setup();
  const w = await third.store.save(baseClaim());
  await rejectsWith(third.store.markFailed(w, { code: "Upper_Case", providerCallConclusivelyAbsent: true }), "connector_delivery_invalid", "code outside its alphabet");
  await rejectsWith(third.store.markFailed(w, { code: "x", providerCallConclusivelyAbsent: true, extra: 1 } as never), "connector_delivery_invalid", "failure with an extra member");
  assert.deepEqual(await third.store.load(), w, "refused failures write nothing");
});

test("the caller's record must be the stored one", async () => {
  const { store } = setup();
  const written = await store.save(baseClaim());
  const stale = { ...written, claimedAt: written.claimedAt - 1 };
  await rejectsWith(store.markReady(stale), "connector_delivery_invalid", "markReady");
  await rejectsWith(store.markFailed(stale, { code: "x", providerCallConclusivelyAbsent: true }), "connector_delivery_invalid", "markFailed");
  await rejectsWith(store.clear(stale), "connector_delivery_invalid", "clear");
  assert.deepEqual(await store.load(), written);

  const empty = setup();
  await rejectsWith(empty.store.markReady(written), "connector_delivery_invalid", "nothing stored");
  await rejectsWith(empty.store.clear(written), "connector_delivery_invalid", "nothing stored to clear");
});

test("saving over a pending record", async () => {
  const { storage, store } = setup();
  await store.save(baseClaim());
  const text = storage.getItem(KEY);
  await rejectsWith(store.save(baseClaim()), "connector_delivery_pending", "already stored");
  assert.equal(storage.getItem(KEY), text);

  const racing = setup();
  racing.cipher.during = () => racing.storage.items.set(KEY, "written meanwhile");
  await rejectsWith(racing.store.save(baseClaim()), "connector_delivery_pending", "stored during sealing");
  assert.equal(racing.storage.getItem(KEY), "written meanwhile");
});

test("storages that alter the text or drop writes", async () => {
  type Op = (store: CustomerDeliveryStore, record: DeliveryRecord) => Promise<unknown>;
  const ops: [string, Op][] = [
    ["markReady", (s, r) => s.markReady(r)],
    ["markFailed", (s, r) => s.markFailed(r, { code: "connector_aborted", providerCallConclusivelyAbsent: true })],
    ["clear", (s, r) => s.clear(r)],
  ];
  for (const [name, op] of ops) {
    // Another writer changes the stored text while the native side works.
    const altered = setup();
    const record = await altered.store.save(baseClaim());
    let calls = 0;
    altered.cipher.during = () => {
      if (++calls === 2 || (name === "clear" && calls === 1)) altered.storage.items.set(KEY, altered.storage.getItem(KEY) + "A");
    };
    const changed = () => altered.storage.getItem(KEY)!;
    await rejectsWith(op(altered.store, record), "connector_delivery_invalid", `${name}: altered`);
    assert.ok(changed().endsWith("A"), `${name}: the altered text stays`);
  }

  const dropped = setup();
  dropped.storage.dropWrites = true;
  await rejectsWith(dropped.store.save(baseClaim()), "connector_delivery_write_failed", "save dropped");

  const thrown = setup();
  thrown.storage.throwOnWrite = true;
  await rejectsWith(thrown.store.save(baseClaim()), "connector_delivery_write_failed", "save refused by the storage");

  const lost = setup();
  const written = await lost.store.save(baseClaim());
  lost.storage.dropWrites = true;
  await rejectsWith(lost.store.markReady(written), "connector_delivery_write_failed", "markReady dropped");
  assert.deepEqual(await lost.store.load(), written, "the old record stays");
  lost.storage.dropRemoves = true;
  await rejectsWith(lost.store.clear(written), "connector_delivery_write_failed", "clear dropped");

  const sealedBad = setup();
  const w = await sealedBad.store.save(baseClaim());
  sealedBad.cipher.sealed = "";
  await rejectsWith(sealedBad.store.markReady(w), "connector_delivery_invalid", "empty sealed text");
  sealedBad.cipher.sealed = "x".repeat(12_000_001);
  await rejectsWith(sealedBad.store.markReady(w), "connector_delivery_invalid", "sealed text too long");
  assert.deepEqual(await sealedBad.store.load(), w);
});

test("stored texts that cannot be loaded", async () => {
  const { storage, store } = setup();
  storage.items.set(KEY, "");
  await rejectsWith(store.load(), "connector_delivery_invalid", "empty");
  storage.items.set(KEY, "x".repeat(12_000_001));
  await rejectsWith(store.load(), "connector_delivery_invalid", "too long");

  // A record sealed for session A does not open in the store of session B.
  const a = setup();
  await a.store.save(baseClaim());
  const otherSession = { ...IDENTITY, executionSessionId: "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa" };
  const b = setup(otherSession, deliveryRecordKey("reg", otherSession.executionSessionId));
  b.storage.items.set(deliveryRecordKey("reg", otherSession.executionSessionId), a.storage.getItem(KEY)!);
  await rejectsWith(b.store.load(), "connector_delivery_authentication_failed", "native refusal passes up");
});

test("record rules", async () => {
  const { store } = setup();
  const good = await store.save(baseClaim());
  type Edit = (r: Record<string, any>) => void;
  const rows: [string, Edit, boolean][] = [
    ["as saved", () => {}, true],
    ["ready", (r) => (r.completedAt = "2026-12-13T12:00:00.000Z"), true],
    ["failed", (r) => (r.failure = { code: "desktop_api_http_error", providerCallConclusivelyAbsent: true }), true],
    ["extra member", (r) => (r.extra = 1), false],
    ["missing member", (r) => delete r.failureKey, false],
    ["version 2", (r) => (r.version = 2), false],
    ["version as text", (r) => (r.version = "1"), false],
    ["identity of another session", (r) => (r.identity = { ...r.identity, executionSessionId: "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa" }), false],
    ["identity with an extra member", (r) => (r.identity = { ...r.identity, tenantId: "x" }), false],
    ["identity missing a member", (r) => { r.identity = { ...r.identity }; delete r.identity.connectorKind; }, false],
    ["claim of protocol v2", (r) => (r.claim = { ...r.claim, protocol_version: "v2" }), false],
    ["claim breaking its contract", (r) => (r.claim = { ...r.claim, attempt: 0 }), false],
    ["claimedAt 0", (r) => (r.claimedAt = 0), false],
    ["claimedAt fractional", (r) => (r.claimedAt = 1.5), false],
    ["claimedAt beyond the safe range", (r) => (r.claimedAt = 2 ** 53), false],
    ["completedAt not a time", (r) => (r.completedAt = "yesterday"), false],
    ["completedAt a number", (r) => (r.completedAt = 1), false],
    ["failure with completedAt", (r) => { r.completedAt = "2026-12-13T12:00:00.000Z"; r.failure = { code: "x", providerCallConclusivelyAbsent: true }; }, false],
    ["failure code of 201", (r) => (r.failure = { code: "a".repeat(201), providerCallConclusivelyAbsent: true }), false],
    ["failure code with a dot", (r) => (r.failure = { code: "a.b", providerCallConclusivelyAbsent: true }), false],
    ["absence not a boolean", (r) => (r.failure = { code: "a", providerCallConclusivelyAbsent: "no" }), false],
    ["completion key in upper case", (r) => (r.completionKey = r.completionKey.toUpperCase()), false],
    ["failure key without a word", (r) => (r.failureKey = r.failureKey.slice(5)), false],
  ];
  for (const [name, edit, ok] of rows) {
    const value = structuredClone(good) as Record<string, any>;
    edit(value);
    if (ok) assert.doesNotThrow(() => store.validate(value), name);
    else assert.throws(() => store.validate(value), { message: "connector_delivery_invalid" }, name);
  }
  assert.throws(() => store.validate(null), { message: "connector_delivery_invalid" });
  assert.throws(() => store.validate([good]), { message: "connector_delivery_invalid" });
});

// The page's record storage: the database, with local storage of earlier builds behind it.
class MemoryTexts implements SealedTextStore {
  items = new Map<string, string>();
  failWrites = false;
  async get(key: string) {
    return this.items.get(key) ?? null;
  }
  async replace(key: string, expected: string | null, next: string | null) {
    if (this.failWrites) throw new Error("UnknownError");
    if ((this.items.get(key) ?? null) !== expected) return false;
    if (next === null) this.items.delete(key);
    else this.items.set(key, next);
    return true;
  }
}

test("records of earlier builds in local storage are moved into the database when read", async () => {
  const rows: { name: string; database: string | null; local: string | null; read: string | null; failWrites?: boolean }[] = [
    { name: "nothing stored", database: null, local: null, read: null },
    { name: "database only", database: "CD1new", local: null, read: "CD1new" },
    { name: "local storage only: moved", database: null, local: "CD1old", read: "CD1old" },
    { name: "the same in both", database: "CD1new", local: "CD1new", read: "CD1new" },
    { name: "an outdated copy in local storage", database: "CD1new", local: "CD1old", read: "CD1new" },
  ];
  for (const row of rows) {
    const database = new MemoryTexts();
    const local = new MemoryStorage();
    if (row.database !== null) database.items.set(KEY, row.database);
    if (row.local !== null) local.items.set(KEY, row.local);
    const texts = new MigratingTexts(database, local);
    assert.equal(await texts.get(KEY), row.read, row.name);
    assert.equal(database.items.get(KEY) ?? null, row.read, `${row.name}: in the database`);
    assert.equal(local.getItem(KEY), null, `${row.name}: local storage emptied`);
  }

  // A database that refuses the move keeps the old record where it is.
  const database = new MemoryTexts();
  database.failWrites = true;
  const local = new MemoryStorage();
  local.items.set(KEY, "CD1old");
  await assert.rejects(new MigratingTexts(database, local).get(KEY));
  assert.equal(local.getItem(KEY), "CD1old");
});

test("the store over the database: an earlier build's record is recovered and cleared; large records stay out of local storage", async () => {
  const cipher = new FakeCipher();
  const local = new MemoryStorage();
  // The earlier build wrote its record to local storage.
  const written = await new CustomerDeliveryStore(local, KEY, IDENTITY, cipher).save(baseClaim());
  const database = new MemoryTexts();
  const store = new CustomerDeliveryStore(new MigratingTexts(database, local), KEY, IDENTITY, cipher);
  assert.deepEqual(await store.load(), written);
  assert.equal(local.getItem(KEY), null);
  const ready = await store.markReady(written);
  await store.clear(ready);
  assert.equal(database.items.size + local.items.size, 0);

  // Local storage that refuses every write (its quota) is never asked to hold a record.
  local.throwOnWrite = true;
  const big = await store.save({ ...baseClaim(), ciphertext_b64: "A".repeat(5_592_408) });
  assert.deepEqual(await store.load(), big);
  assert.equal(local.items.size, 0);

  // A database that cannot be read leaves the store unavailable; one that cannot be
  // written fails the write.
  const broken = new MemoryTexts();
  broken.get = async () => {
    throw new Error("UnknownError");
  };
  await rejectsWith(new CustomerDeliveryStore(broken, KEY, IDENTITY, cipher).load(), "connector_delivery_store_unavailable", "unreadable");
  const readOnly = new MemoryTexts();
  readOnly.failWrites = true;
  await rejectsWith(new CustomerDeliveryStore(readOnly, KEY, IDENTITY, cipher).save(baseClaim()), "connector_delivery_write_failed", "unwritable");
});
