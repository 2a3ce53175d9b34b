import assert from "node:assert/strict";
import { test } from "node:test";
import type { DeliveryFailure, DeliveryRecord } from "../src/delivery/store";
import { responseChecksum } from "../src/proofs/device-proof";
import { recordDeadline, recoverPendingDelivery, runModelTurnWorker, settleStoredDelivery, type DeliverySettlement } from "../src/workers";
import { outcome } from "./fake-service";
import { baseReply, claimAt, IDENTITY, IDS, jsonCipher, modelWorkerSetup, RECORD_KEY, storedRecord, T0, type JournalEntry } from "./fixtures/workers";
import { ConnectorError } from "../src/connectors/checks";
import { ReportLeftToRecord } from "../src/workers/timing";
import { CustomerDeliveryStore } from "../src/delivery/store";
import { errorText } from "../src/controller/errors";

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

// What becomes of a stored delivery, by the record's state, the service's answer and
// whether its deadline has passed, for each asker: Connect, which may send the outcome,
// and the questions of a sign-out and a revoke, which send nothing but the status query.
// "kept" leaves the record as it was; "ended" lets it go (retired with no checksum when
// its turn can still be reopened, the record cleared), "lapsed" when it was let go for
// its deadline, "no reply" when no reply was held.
test("a stored delivery is finished, let go or kept by its state, the service's answer and its deadline", async () => {
  type Refusal = [number, string];
  type Script = { status?: Refusal; disposition?: "pending" | "recorded" | "closed"; complete?: Refusal; fail?: Refusal };
  type RecordState = "ready" | "failed" | "unopenable";
  const rows: {
    name: string;
    record: RecordState;
    answer: Script;
    past: boolean;
    connect: string;
    signOut: string;
    revoke: string;
    // What Connect sends (the questions send the status query only).
    sent: string[];
    // The journal once the record was finished or let go ("untouched": as it was).
    journal: string;
  }[] = [
    // A plain "gone" ends a delivery at once; any other final refusal keeps it until its deadline.
    { name: "the task unknown", record: "ready", answer: { status: [404, "NOT_FOUND"] }, past: false, connect: "ended", signOut: "ended", revoke: "ended", sent: ["delivery-status"], journal: "retired reply" },
    { name: "a 410 of any code", record: "ready", answer: { status: [410, "TASK_PURGED"] }, past: false, connect: "ended", signOut: "ended", revoke: "ended", sent: ["delivery-status"], journal: "retired reply" },
    { name: "the device revoked", record: "ready", answer: { status: [403, "device_revoked"] }, past: false, connect: "ended", signOut: "ended", revoke: "ended", sent: ["delivery-status"], journal: "retired reply" },
    { name: "a 404 of another code (a route missing during a deploy)", record: "ready", answer: { status: [404, "ROUTE_NOT_FOUND"] }, past: false, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status"], journal: "untouched" },
    { name: "a 404 of another code, past the deadline", record: "ready", answer: { status: [404, "ROUTE_NOT_FOUND"] }, past: true, connect: "ended, lapsed", signOut: "ended, lapsed", revoke: "ended, lapsed", sent: ["delivery-status"], journal: "retired reply" },
    { name: "the status refused for good", record: "ready", answer: { status: [403, "ACCESS_DENIED"] }, past: false, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status"], journal: "untouched" },
    { name: "the status refused for good, past the deadline", record: "ready", answer: { status: [403, "ACCESS_DENIED"] }, past: true, connect: "ended, lapsed", signOut: "ended, lapsed", revoke: "ended, lapsed", sent: ["delivery-status"], journal: "retired reply" },
    { name: "an attempt superseded, past the deadline", record: "ready", answer: { status: [409, "attempt_superseded"] }, past: true, connect: "ended, lapsed", signOut: "ended, lapsed", revoke: "ended, lapsed", sent: ["delivery-status"], journal: "retired reply" },
    // An outage is not a lockout, nor an end: before or after the deadline.
    { name: "a server error, past the deadline", record: "ready", answer: { status: [503, "UNAVAILABLE"] }, past: true, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status"], journal: "untouched" },
    { name: "a rate limit, past the deadline", record: "ready", answer: { status: [429, "SLOW_DOWN"] }, past: true, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status"], journal: "untouched" },
    { name: "a 401, past the deadline", record: "ready", answer: { status: [401, "AUTHENTICATION_REQUIRED"] }, past: true, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status"], journal: "untouched" },
    // The service's disposition.
    { name: "closed", record: "ready", answer: { disposition: "closed" }, past: false, connect: "ended", signOut: "ended", revoke: "ended", sent: ["delivery-status"], journal: "retired reply" },
    { name: "recorded: retired with its checksum, also by a question", record: "ready", answer: { disposition: "recorded" }, past: false, connect: "completed", signOut: "completed", revoke: "completed", sent: ["delivery-status"], journal: "retired reply" },
    { name: "pending, the completion taken", record: "ready", answer: { disposition: "pending" }, past: false, connect: "completed", signOut: "kept", revoke: "kept", sent: ["delivery-status", "complete"], journal: "retired reply" },
    { name: "pending, the completion refused for good", record: "ready", answer: { complete: [409, "TURN_ATTEMPT_CONFLICT"] }, past: false, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status", "complete"], journal: "untouched" },
    // Past the deadline a sign-out still leaves a pending delivery to the next Connect; a
    // revoke, which deletes the keys it needs, lets it go.
    { name: "pending, the completion refused for good, past the deadline", record: "ready", answer: { complete: [409, "TURN_ATTEMPT_CONFLICT"] }, past: true, connect: "ended, lapsed", signOut: "kept", revoke: "ended, lapsed", sent: ["delivery-status", "complete"], journal: "retired reply" },
    { name: "pending, the completion failing for now, past the deadline", record: "ready", answer: { complete: [503, "UNAVAILABLE"] }, past: true, connect: "kept", signOut: "kept", revoke: "ended, lapsed", sent: ["delivery-status", "complete"], journal: "retired reply" },
    { name: "pending, the completion answered gone", record: "ready", answer: { complete: [404, "NOT_FOUND"] }, past: false, connect: "ended", signOut: "kept", revoke: "kept", sent: ["delivery-status", "complete"], journal: "retired reply" },
    // A stored failure.
    { name: "a failure, reported", record: "failed", answer: { disposition: "pending" }, past: false, connect: "failed", signOut: "kept", revoke: "kept", sent: ["delivery-status", "fail"], journal: "fresh" },
    { name: "a failure refused for good", record: "failed", answer: { fail: [409, "attempt_superseded"] }, past: false, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status", "fail"], journal: "untouched" },
    { name: "a failure refused for good, past the deadline", record: "failed", answer: { fail: [409, "attempt_superseded"] }, past: true, connect: "ended, lapsed, no reply", signOut: "kept", revoke: "ended, lapsed, no reply", sent: ["delivery-status", "fail"], journal: "retired null" },
    // A claim that failed its checks: its turn can no longer be reopened, so the journal,
    // which holds nothing for it, is not asked and is left as it is.
    { name: "a turn that no longer opens, closed", record: "unopenable", answer: { disposition: "closed" }, past: false, connect: "ended, no reply", signOut: "ended, no reply", revoke: "ended, no reply", sent: ["delivery-status"], journal: "untouched" },
    { name: "a turn that no longer opens, pending", record: "unopenable", answer: { disposition: "pending" }, past: false, connect: "kept", signOut: "kept", revoke: "kept", sent: ["delivery-status", "fail"], journal: "untouched" },
    { name: "a turn that no longer opens, past the deadline", record: "unopenable", answer: { disposition: "pending" }, past: true, connect: "ended, lapsed, no reply", signOut: "kept", revoke: "ended, lapsed, no reply", sent: ["delivery-status", "fail"], journal: "untouched" },
  ];
  const replyChecksum = await responseChecksum(baseReply().content);
  const describe = (settled: DeliverySettlement): string => {
    if (settled.outcome !== "ended") return settled.outcome;
    return ["ended", settled.why === "gone" ? null : settled.why, settled.replyLost ? null : "no reply"].filter((w) => w !== null).join(", ");
  };
  const journalState = (entry: JournalEntry): string => {
    if (entry.state !== "retired") return entry.state;
    return entry.checksum === null ? "retired null" : entry.checksum === replyChecksum ? "retired reply" : "retired other";
  };
  const records: Record<RecordState, () => DeliveryRecord> = {
    ready: () => storedRecord(claimAt(T0), { completedAt: READY_AT }),
    failed: () => storedRecord(claimAt(T0), { failure: { code: "connector_aborted", providerCallConclusivelyAbsent: true } }),
    unopenable: () =>
      storedRecord(claimAt(T0, { required_provider_model_revision: "gpt-6-astra" }), {
        failure: { code: "connector_task_session_binding_mismatch", providerCallConclusivelyAbsent: true },
      }),
  };
  const refuse = (refusal: Refusal) => () => ({ status: refusal[0], body: { error_code: refusal[1] } });

  for (const row of rows) {
    for (const asker of ["connect", "sign-out", "revoke"] as const) {
      const name = `${row.name}, ${asker}`;
      const { clock, service, journal, delivery, options, turn } = await setup();
      const record = records[row.record]();
      await delivery.put(record);
      const before = row.record === "ready" ? "completed" : "fresh";
      if (row.record === "ready") journal.set(turn, { state: "completed", reply: baseReply() });
      const deadline = recordDeadline(record);
      if (row.past) clock.t = deadline + 1;
      const { status, disposition, complete, fail } = row.answer;
      service.disposition = { disposition: disposition ?? "pending", checksum: disposition === "recorded" ? replyChecksum : null };
      if (status) service.fake.on("POST", /\/delivery-status$/, refuse(status));
      if (complete) service.fake.on("POST", /\/complete$/, refuse(complete));
      if (fail) service.fake.on("POST", /\/fail$/, refuse(fail));

      const settled = await clock.run(settleStoredDelivery(options, asker));
      const expected = asker === "connect" ? row.connect : asker === "sign-out" ? row.signOut : row.revoke;
      assert.equal(describe(settled), expected, name);
      if (settled.outcome === "kept") assert.equal(settled.until, deadline, `${name}: kept until its deadline`);
      assert.equal((await delivery.stored()) !== null, expected === "kept", `${name}: record kept`);
      const sent = service.fake.requests.map((r) => r.path.split("/").pop());
      assert.deepEqual(sent, asker === "connect" ? row.sent : ["delivery-status"], `${name}: what was sent`);
      const journalAfter = expected === "kept" || row.journal === "untouched" ? before : row.journal;
      assert.equal(journalState(journal.entry(turn)), journalAfter, `${name}: journal`);
      if (row.record === "unopenable") assert.deepEqual(journal.calls, [], `${name}: the journal is not named a turn it cannot be given`);
      assert.equal(journal.providerCalls, 0, `${name}: no provider call`);
    }
  }
});

test("a stored record that no longer opens is let go by every asker, unless the keyring is only locked or the storage unreadable", async () => {
  const rows: { name: string; failure: unknown; ended: boolean }[] = [
    { name: "its sealing key gone from the keyring", failure: "connector_delivery_key_missing", ended: true },
    { name: "sealed for another identity", failure: "connector_delivery_authentication_failed", ended: true },
    { name: "not a record of this store", failure: new ConnectorError("connector_delivery_invalid"), ended: true },
    { name: "the keyring locked", failure: "credential_store_unavailable", ended: false },
    { name: "the storage unreadable", failure: new ConnectorError("connector_delivery_store_unavailable"), ended: false },
  ];
  for (const row of rows) {
    for (const asker of ["connect", "sign-out", "revoke"] as const) {
      const name = `${row.name}, ${asker}`;
      const { clock, service, journal, delivery, options } = await setup();
      const sealer = {
        seal: jsonCipher.seal,
        open: async () => {
          throw row.failure;
        },
      };
      delivery.storage.setItem(RECORD_KEY, "a sealed record");
      const store = new CustomerDeliveryStore(delivery.storage, RECORD_KEY, IDENTITY, sealer);
      const result = await clock.run(
        settleStoredDelivery({ ...options, deliveryStore: store }, asker).then(
          (settled) => JSON.stringify(settled),
          (error) => errorText(error),
        ),
      );
      const expected = row.ended ? JSON.stringify({ outcome: "ended", why: "unreadable", replyLost: true }) : errorText(row.failure);
      assert.equal(result, expected, name);
      assert.equal(delivery.storage.getItem(RECORD_KEY) === null, row.ended, `${name}: removed`);
      assert.deepEqual([service.fake.requests.length, journal.calls.length], [0, 0], `${name}: nothing asked of the service or the journal`);
    }
  }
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

// A page loaded again while the program still ran its provider call for the stored turn:
// the journal says the call is under way until it ends. Connect waits for it and then
// delivers the reply (or reports the failure) once, under the record's own keys; a stop
// during the wait, a stop's question and a call outlasting the record keep the record
// and report nothing.
test("a stored turn whose provider call still runs in the program is waited for, then delivered once", async () => {
  const rows: {
    name: string;
    asker: "connect" | "sign-out";
    // Queries answered "under way" before the call ends, and how it ends.
    asks: number;
    then: "completed" | "started";
    stopAtWait?: boolean;
    pastDeadlineAtWait?: boolean;
    settled: string;
    sent: string[];
    waits: number;
  }[] = [
    { name: "the reply arrives", asker: "connect", asks: 3, then: "completed", settled: "completed", sent: ["delivery-status", "complete"], waits: 3 },
    { name: "the call fails", asker: "connect", asks: 2, then: "started", settled: "failed connector_provider_outcome_uncertain", sent: ["delivery-status", "fail"], waits: 2 },
    { name: "a stop during the wait", asker: "connect", asks: 3, then: "completed", stopAtWait: true, settled: "kept", sent: ["delivery-status"], waits: 1 },
    { name: "the record's deadline passes during the wait", asker: "connect", asks: 3, then: "completed", pastDeadlineAtWait: true, settled: "kept", sent: ["delivery-status"], waits: 1 },
    { name: "a sign-out's question", asker: "sign-out", asks: 3, then: "completed", settled: "kept", sent: ["delivery-status"], waits: 0 },
  ];
  for (const row of rows) {
    const { clock, service, journal, delivery, events, abort, options, turn } = await setup();
    const record = storedRecord(claimAt(T0));
    await delivery.put(record);
    const then: JournalEntry = row.then === "completed" ? { state: "completed", reply: baseReply() } : { state: "started" };
    journal.set(turn, { state: "running", asks: row.asks, then });
    const onEvent = (event: (typeof events)[number]) => {
      events.push(event);
      if (event.type !== "waiting") return;
      if (row.stopAtWait) abort.abort();
      if (row.pastDeadlineAtWait) clock.t = recordDeadline(record) + 1;
    };
    const settled = await clock.run(settleStoredDelivery({ ...options, onEvent }, row.asker));
    const described = settled.outcome === "failed" ? `failed ${settled.code}` : settled.outcome;
    assert.equal(described, row.settled, row.name);
    assert.deepEqual(service.fake.requests.map((r) => r.path.split("/").pop()), row.sent, `${row.name}: what was sent`);
    assert.equal(journal.providerCalls, 0, `${row.name}: no provider call`);
    assert.equal(clock.waits.filter((ms) => ms === 1000).length, row.waits, `${row.name}: a wait of a second per answer that the call runs`);
    assert.equal(events.filter((e) => e.type === "waiting").length, row.waits > 0 ? 1 : 0, `${row.name}: the wait said once`);
    assert.equal((await delivery.stored()) !== null, row.settled === "kept", `${row.name}: record kept`);
    // A stop that ended the wait left the outcome to the record, as one that cuts a report short.
    if (settled.outcome === "kept") assert.equal(settled.reason instanceof ReportLeftToRecord, row.stopAtWait === true, `${row.name}: left by the stop`);
    const complete = service.sent("complete");
    if (complete.length > 0) assert.equal(complete[0]!.headers["idempotency-key"], record.completionKey, `${row.name}: the record's completion key`);
    const fail = service.sent("fail");
    if (fail.length > 0) assert.equal(fail[0]!.headers["idempotency-key"], record.failureKey, `${row.name}: the record's failure key`);
  }
});

test("the page says an uncertain outcome and a call still under way in words", () => {
  for (const code of ["connector_provider_outcome_uncertain", "connector_provider_call_in_progress"]) {
    for (const failure of [code, new ConnectorError(code)]) {
      const text = errorText(failure);
      assert.doesNotMatch(text, /connector_/, code);
      assert.match(text, /research turn/, code);
    }
  }
});
