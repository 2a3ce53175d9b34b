import assert from "node:assert/strict";
import { test } from "node:test";
import type { DeliveryFailure } from "../src/delivery/store";
import { responseChecksum } from "../src/proofs/device-proof";
import { endUndeliverableDelivery, recoverPendingDelivery, runModelTurnWorker } from "../src/workers";
import { outcome } from "./fake-service";
import { baseReply, claimAt, IDS, modelWorkerSetup, storedRecord, T0, type JournalEntry } from "./fixtures/workers";

const READY_AT = "2026-06-01T10:01:00.000Z";
const OTHER = "f".repeat(64);

interface Row {
  name: string;
  record: "not ready" | "ready" | DeliveryFailure;
  disposition: "pending" | "recorded" | "closed";
  // The checksum the service recorded: the journal's reply's, or another one.
  serviceChecksum?: "reply" | "other";
  journal: "fresh" | "started" | "completed" | "retired with reply" | "retired other";
  outcome: string;
  kept: boolean;
  reported?: { code: string; absent: boolean };
  journalAfter: "fresh" | "started" | "completed" | "retired null" | "retired reply" | "retired other";
  completed?: boolean;
}

const uncertain = "connector_provider_outcome_uncertain";

const rows: Row[] = [
  { name: "closed, whatever the journal holds", record: "not ready", disposition: "closed", journal: "completed", outcome: "connector_delivery_closed", kept: false, journalAfter: "retired reply" },
  { name: "closed after a started call", record: "ready", disposition: "closed", journal: "started", outcome: "connector_delivery_closed", kept: false, journalAfter: "retired null" },
  { name: "recorded, retired with the same checksum", record: "ready", disposition: "recorded", serviceChecksum: "reply", journal: "retired with reply", outcome: "resolved", kept: false, journalAfter: "retired reply", completed: true },
  { name: "recorded, retired with another checksum", record: "ready", disposition: "recorded", serviceChecksum: "reply", journal: "retired other", outcome: "connector_delivery_checksum_mismatch", kept: true, journalAfter: "retired other" },
  { name: "pending, retired", record: "not ready", disposition: "pending", journal: "retired with reply", outcome: "connector_turn_retired", kept: true, journalAfter: "retired reply" },
  { name: "recorded, completed with the same checksum", record: "not ready", disposition: "recorded", serviceChecksum: "reply", journal: "completed", outcome: "resolved", kept: false, journalAfter: "retired reply", completed: true },
  { name: "recorded with a stored failure, completed with the same checksum", record: { code: "connector_aborted", providerCallConclusivelyAbsent: true }, disposition: "recorded", serviceChecksum: "reply", journal: "completed", outcome: "resolved", kept: false, journalAfter: "retired reply", completed: true },
  { name: "recorded, completed with another checksum", record: "ready", disposition: "recorded", serviceChecksum: "other", journal: "completed", outcome: "connector_delivery_checksum_mismatch", kept: true, journalAfter: "completed" },
  { name: "recorded, fresh", record: "ready", disposition: "recorded", serviceChecksum: "other", journal: "fresh", outcome: "connector_delivery_response_missing", kept: true, journalAfter: "fresh" },
  { name: "recorded, started", record: "not ready", disposition: "recorded", serviceChecksum: "other", journal: "started", outcome: uncertain, kept: true, journalAfter: "started" },
  { name: "pending, completed: delivered as in the loop", record: "not ready", disposition: "pending", journal: "completed", outcome: "resolved", kept: false, journalAfter: "retired reply", completed: true },
  { name: "pending, completed, ready: delivered with the stored time", record: "ready", disposition: "pending", journal: "completed", outcome: "resolved", kept: false, journalAfter: "retired reply", completed: true },
  { name: "pending, started, not ready", record: "not ready", disposition: "pending", journal: "started", outcome: uncertain, kept: false, reported: { code: uncertain, absent: false }, journalAfter: "retired null" },
  { name: "pending, started, ready", record: "ready", disposition: "pending", journal: "started", outcome: uncertain, kept: true, journalAfter: "started" },
  { name: "pending, fresh, not ready", record: "not ready", disposition: "pending", journal: "fresh", outcome: "connector_recovered_before_provider_start", kept: false, reported: { code: "connector_recovered_before_provider_start", absent: true }, journalAfter: "fresh" },
  { name: "pending, fresh, ready", record: "ready", disposition: "pending", journal: "fresh", outcome: "connector_delivery_response_missing", kept: true, journalAfter: "fresh" },
  { name: "stored failure, absent: reported again, absence asserted", record: { code: "connector_aborted", providerCallConclusivelyAbsent: true }, disposition: "pending", journal: "fresh", outcome: "connector_aborted", kept: false, reported: { code: "connector_aborted", absent: true }, journalAfter: "fresh" },
  { name: "stored failure, not absent: reported again, retired", record: { code: "connector_transport_failed", providerCallConclusivelyAbsent: false }, disposition: "pending", journal: "started", outcome: "connector_transport_failed", kept: false, reported: { code: "connector_transport_failed", absent: false }, journalAfter: "retired null" },
];

const setup = () => modelWorkerSetup();

test("recovery of a stored delivery follows its table", async () => {
  const replyChecksum = await responseChecksum(baseReply().content);
  const entryOf = (state: Row["journal"]): JournalEntry => {
    if (state === "completed") return { state: "completed", reply: baseReply() };
    if (state === "retired with reply") return { state: "retired", checksum: replyChecksum };
    if (state === "retired other") return { state: "retired", checksum: OTHER };
    return { state };
  };
  const describe = (entry: JournalEntry): string => {
    if (entry.state !== "retired") return entry.state;
    return entry.checksum === null ? "retired null" : entry.checksum === replyChecksum ? "retired reply" : "retired other";
  };

  for (const row of rows) {
    const { clock, service, journal, delivery, events, options, turn } = await setup();
    const record = storedRecord(claimAt(T0), {
      completedAt: row.record === "ready" ? READY_AT : null,
      failure: typeof row.record === "object" ? row.record : null,
    });
    await delivery.put(record);
    journal.set(turn, entryOf(row.journal));
    service.disposition = {
      disposition: row.disposition,
      checksum: row.disposition !== "recorded" ? null : row.serviceChecksum === "other" ? OTHER : replyChecksum,
    };

    const result = await clock.run(outcome(recoverPendingDelivery(options)));
    assert.equal(result, row.outcome, row.name);
    assert.equal(describe(journal.entry(turn)), row.journalAfter, `${row.name}: journal`);
    const stored = await delivery.stored();
    assert.equal(stored !== null, row.kept, `${row.name}: record kept`);
    assert.equal(journal.providerCalls, 0, `${row.name}: no provider call`);

    const status = service.sent("delivery-status");
    assert.equal(status.length, 1, `${row.name}: one status question`);
    assert.match(status[0]!.headers["idempotency-key"]!, /^delivery-status-[0-9a-f-]{36}$/);

    const fails = service.sent("fail");
    if (row.reported) {
      assert.equal(fails.length, 1, `${row.name}: failure reported`);
      assert.equal(fails[0]!.body.failure_code, row.reported.code, row.name);
      assert.equal(fails[0]!.body.provider_call_conclusively_absent, row.reported.absent, row.name);
      assert.equal(fails[0]!.headers["idempotency-key"], record.failureKey, `${row.name}: stored failure key`);
      assert.equal(journal.commands().includes("absent"), row.reported.absent, `${row.name}: absence asserted`);
    } else {
      assert.equal(fails.length, 0, `${row.name}: nothing reported`);
    }

    const completes = service.sent("complete");
    const delivered = row.disposition === "pending" && row.completed === true;
    assert.equal(completes.length, delivered ? 1 : 0, `${row.name}: completion sent`);
    if (delivered) {
      assert.equal(completes[0]!.headers["idempotency-key"], record.completionKey, `${row.name}: stored completion key`);
      if (row.record === "ready") assert.equal(completes[0]!.body.completed_at, READY_AT, `${row.name}: stored completion time`);
    }
    const completedEvents = events.filter((e) => e.type === "completed");
    assert.deepEqual(completedEvents, row.completed ? [{ type: "completed", taskId: IDS.task }] : [], `${row.name}: event`);
    // Every retirement and absence call sends the turn reopened from the record.
    for (const call of journal.calls) assert.deepEqual(call.turn, turn, `${row.name}: ${call.command} turn`);
  }
});

test("a delivery whose status the service refuses: its task, session or device gone for good ends it as a closed one, any other refusal keeps it", async () => {
  const rows: { name: string; status: number; code: string; gone: boolean }[] = [
    { name: "the task unknown", status: 404, code: "NOT_FOUND", gone: true },
    { name: "a 404 of another code", status: 404, code: "EXECUTION_SESSION_NOT_FOUND", gone: true },
    { name: "a 410", status: 410, code: "TASK_PURGED", gone: true },
    { name: "the device revoked", status: 403, code: "DEVICE_REVOKED", gone: true },
    { name: "the device revoked, in lower case", status: 403, code: "device_revoked", gone: true },
    { name: "another 403", status: 403, code: "ACCESS_DENIED", gone: false },
    { name: "an attempt superseded", status: 409, code: "attempt_superseded", gone: false },
    { name: "a 401", status: 401, code: "AUTHENTICATION_REQUIRED", gone: false },
    { name: "a server error", status: 503, code: "UNAVAILABLE", gone: false },
    { name: "a rate limit", status: 429, code: "SLOW_DOWN", gone: false },
  ];
  for (const row of rows) {
    for (const step of ["recovery", "a shutdown's question"] as const) {
      const name = `${row.name}, ${step}`;
      const { clock, service, journal, delivery, options, turn } = await setup();
      service.fake.on("POST", /\/delivery-status$/, () => ({ status: row.status, body: { error_code: row.code } }));
      await delivery.put(storedRecord(claimAt(T0), { completedAt: READY_AT }));
      journal.set(turn, { state: "completed", reply: baseReply() });
      const run = step === "recovery" ? recoverPendingDelivery(options) : endUndeliverableDelivery(options).then((ended) => assert.equal(ended, true, name));
      const refusal = `${row.status}:${row.code}`;
      assert.equal(await clock.run(outcome(run)), row.gone ? (step === "recovery" ? "connector_delivery_closed" : "resolved") : refusal, name);
      assert.equal((await delivery.stored()) !== null, !row.gone, `${name}: record kept`);
      assert.deepEqual(journal.commands().filter((c) => c !== "retirement" && c !== "recover"), row.gone ? ["retire"] : [], `${name}: journal`);
      assert.equal(journal.entry(turn).state, row.gone ? "retired" : "completed", `${name}: the journal keeps the reply`);
      assert.deepEqual(service.fake.requests.map((r) => r.path.split("/").pop()), ["delivery-status"], `${name}: nothing else sent`);
      assert.equal(journal.providerCalls, 0, name);
    }
  }
});

test("a shutdown's question ends a delivery only when its turn is closed or gone", async () => {
  for (const disposition of ["pending", "recorded", "closed"] as const) {
    const { clock, service, journal, delivery, options, turn } = await setup();
    await delivery.put(storedRecord(claimAt(T0), { completedAt: READY_AT }));
    journal.set(turn, { state: "completed", reply: baseReply() });
    service.disposition = { disposition, checksum: disposition === "recorded" ? await responseChecksum(baseReply().content) : null };
    assert.equal(await clock.run(endUndeliverableDelivery(options)), disposition === "closed", disposition);
    assert.equal((await delivery.stored()) !== null, disposition !== "closed", `${disposition}: record kept`);
    assert.deepEqual(service.fake.requests.map((r) => r.path.split("/").pop()), ["delivery-status"], `${disposition}: nothing but the question`);
  }
  const { service, options } = await setup();
  assert.equal(await endUndeliverableDelivery(options), false, "no record");
  assert.equal(service.fake.requests.length, 0, "no record: nothing asked");
});

test("recovery with no stored record asks the service nothing", async () => {
  const { service, options } = await setup();
  await recoverPendingDelivery(options);
  assert.equal(service.fake.requests.length, 0);
});

test("recovery refuses a record of another session's binding and keeps it", async () => {
  const { service, delivery, options } = await setup();
  await delivery.put(storedRecord(claimAt(T0)));
  for (const edit of [{ signingKeyId: "aaaaaaaa-9999-4999-8999-999999999999" }, { authenticatedUserId: "aaaaaaaa-2222-4222-8222-22222222aaaa" }]) {
    assert.equal(await outcome(recoverPendingDelivery({ ...options, ...edit })), "connector_delivery_invalid");
  }
  assert.equal(await outcome(recoverPendingDelivery({ ...options, deliveryStore: null })), "connector_delivery_store_unavailable");
  assert.equal(service.fake.requests.length, 0);
  assert.notEqual(await delivery.stored(), null);
});

test("a record whose turn no longer opens stays, and recovery fails the same way each time", async () => {
  const { clock, delivery, options } = await setup();
  await delivery.put(storedRecord(claimAt(T0, { requested_model_identifier: "gpt-6-astra" })));
  for (let i = 0; i < 2; i++) {
    assert.equal(await clock.run(outcome(recoverPendingDelivery(options))), "connector_turn_session_binding_mismatch");
  }
  assert.notEqual(await delivery.stored(), null);
});

test("the worker finishes the stored record before its first claim", async () => {
  const { clock, service, journal, delivery, options, turn } = await setup();
  const record = storedRecord(claimAt(T0), { completedAt: READY_AT });
  await delivery.put(record);
  journal.set(turn, { state: "completed", reply: baseReply() });
  const abort = new AbortController();
  service.onAction = (action) => {
    if (action === "complete") abort.abort();
  };
  const result = await clock.run(outcome(runModelTurnWorker({ ...options, signal: abort.signal })));
  assert.equal(result, "This operation was aborted");
  const paths = service.fake.requests.map((r) => r.path.split("/").pop());
  assert.deepEqual(paths, ["delivery-status", "complete"]);
  assert.equal(await delivery.stored(), null);
});
