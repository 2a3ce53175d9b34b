import assert from "node:assert/strict";
import { verify } from "node:crypto";
import { test } from "node:test";
import type { ClaimedCustomerTurn } from "../src/api/records";
import type { ConnectorRuntime } from "../src/bridge/bridges";
import type { CustomerDeliveryStore } from "../src/delivery/store";
import { ServiceError } from "../src/api/errors";
import { ConnectorError } from "../src/connectors/checks";
import { resultSignatureMessage, responseChecksum, usageChecksum } from "../src/proofs/device-proof";
import {
  connectorFailureCode,
  isPermanentServiceError,
  ReportLeftToRecord,
  retryUntilDeadline,
  runModelTurnWorker,
  settleStoredDelivery,
  terminalDeadline,
  type DeliveryStorePort,
  type ModelWorkerOptions,
  type TurnRuntime,
} from "../src/workers";
import { outcome } from "./fake-service";
import { baseReply, claimAt, FakeClock, IDS, MODEL, modelWorkerSetup, T0 } from "./fixtures/workers";

function setup(claims: (ClaimedCustomerTurn | null)[] = [claimAt(T0)]) {
  return modelWorkerSetup(claims);
}

// Stops the worker once the service has seen the given action.
function stopAfter(s: Awaited<ReturnType<typeof setup>>, action: string) {
  const before = s.service.onAction;
  s.service.onAction = (a, req) => {
    before?.(a, req);
    if (a === action) s.abort.abort();
  };
}

test("one turn: claimed, started, invoked once, delivered with a signature that verifies, retired, cleared", async () => {
  const s = await setup();
  stopAfter(s, "complete");
  await s.clock.run(runModelTurnWorker(s.options));
  assert.deepEqual(s.actions(), ["claim", "provider-started", "complete"]);
  assert.deepEqual(s.journal.commands(), ["prepare", "invoke", "retire"]);
  assert.equal(s.journal.providerCalls, 1);
  const checksum = await responseChecksum(baseReply().content);
  assert.deepEqual(s.journal.entry(s.turn), { state: "retired", checksum });
  assert.equal(s.journal.calls[2]!.expected, checksum);
  assert.equal(await s.delivery.stored(), null);
  assert.deepEqual(s.events, [
    { type: "claimed", taskId: IDS.task, profileId: "max-owner" },
    { type: "completed", taskId: IDS.task },
  ]);
  const [claim, started, complete] = s.service.fake.requests;
  assert.match(claim!.headers["idempotency-key"]!, /^claim-[0-9a-f-]{36}$/);
  assert.match(started!.headers["idempotency-key"]!, /^provider-started-[0-9a-f-]{36}$/);
  assert.match(complete!.headers["idempotency-key"]!, /^complete-[0-9a-f-]{36}$/);
  const result = complete!.body;
  assert.equal(result.protocol_version, "v3");
  const message = resultSignatureMessage(
    IDS.task, 1, checksum, await usageChecksum(result.usage), MODEL, result.provider_reported_model_identifier, "reference", "v3",
  );
  assert.ok(verify(null, message, s.service.fake.device.publicKey, Buffer.from(result.signature, "base64")));
});

test("claim keys: a failed claim reuses its key, a successful one is followed by a new key", async () => {
  const s = await setup([]);
  s.service.statuses = {};
  let n = 0;
  s.service.fake.on("POST", /^\/v3\/model-turns\/claim$/, () => {
    n += 1;
    if (n === 1) return { status: 503, body: { error_code: "UNAVAILABLE" } };
    if (n === 4) s.abort.abort();
    return { body: { task_id: null } };
  });
  const result = await s.clock.run(outcome(runModelTurnWorker({ ...s.options, idleDelayMs: 5 })));
  assert.equal(result, "This operation was aborted");
  const keys = s.service.fake.requests.map((r) => r.headers["idempotency-key"]);
  assert.equal(keys.length, 4);
  assert.equal(keys[0], keys[1]);
  assert.notEqual(keys[1], keys[2]);
  assert.notEqual(keys[2], keys[3]);
  // The idle delay has a floor of 100 ms; the last wait ends at once with the stop.
  assert.deepEqual(s.clock.waits, [100, 100, 100, 100]);
  assert.equal(s.clock.now() - T0, 300);
  assert.deepEqual(s.events, [{ type: "failed", code: "desktop_api_unavailable" }, { type: "idle" }, { type: "idle" }, { type: "idle" }]);
});

test("idle polling waits 750 ms and a stop while idle rejects with the stop's reason", async () => {
  const s = await setup([null, null]);
  s.service.onAction = () => {};
  const stop = new Error("stopped by the user");
  let claims = 0;
  s.service.fake.on("POST", /^\/v3\/model-turns\/claim$/, () => {
    if (++claims === 3) s.abort.abort(stop);
    return { body: { task_id: null } };
  });
  const worker = runModelTurnWorker(s.options);
  await assert.rejects(s.clock.run(worker), (e) => e === stop);
  assert.deepEqual(s.clock.waits, [750, 750, 750]);
  assert.equal(s.clock.now() - T0, 1500);
});

test("a permanent claim failure ends the worker with the service error", async () => {
  const s = await setup([]);
  s.service.claims = [{ status: 403, body: { error_code: "DEVICE_REVOKED" } } as never];
  await assert.rejects(s.clock.run(runModelTurnWorker(s.options)), (e) => e instanceof ServiceError && e.status === 403);
  assert.deepEqual(s.events, [{ type: "failed", code: "desktop_api_device_revoked" }]);
});

test("start refusals come before any call", async () => {
  const cases: [Partial<ModelWorkerOptions>, string][] = [
    [{ authenticatedUserId: "not-a-uuid" }, "connector_user_identity_invalid"],
    [{ authenticatedUserId: IDS.user.toUpperCase() }, "resolved"],
    [{ deliveryStore: undefined }, "connector_delivery_store_unavailable"],
  ];
  for (const [edit, expected] of cases) {
    const s = await setup([]);
    s.abort.abort();
    const result = await outcome(runModelTurnWorker({ ...s.options, ...edit }));
    // An aborted worker with a valid start rejects at its first look at the signal.
    assert.equal(result === "This operation was aborted" ? "resolved" : result, expected);
    assert.equal(s.service.fake.requests.length, 0);
  }
});

test("heartbeats every 20 s while invoking, with keys counted per turn; they stop with the invoke", async () => {
  const s = await setup();
  stopAfter(s, "complete");
  let finish!: () => void;
  s.journal.provider = () => new Promise((resolve) => (finish = () => resolve(baseReply())));
  const worker = runModelTurnWorker(s.options);
  await s.clock.runUntil(() => s.service.sent("heartbeat").length === 3);
  assert.equal(s.clock.now() - T0, 60_000);
  assert.deepEqual(
    s.service.sent("heartbeat").map((r) => r.headers["idempotency-key"]),
    [1, 2, 3].map((n) => `${IDS.task}-heartbeat-${n}`),
  );
  finish();
  await s.clock.run(worker);
  assert.equal(s.service.sent("heartbeat").length, 3);
  assert.equal(s.clock.pendingTimers, 0);
  assert.deepEqual(s.actions().slice(-1), ["complete"]);
});

test("a heartbeat that fails for good is shown but neither stops the invoke nor fails the turn", async () => {
  const s = await setup();
  stopAfter(s, "complete");
  s.service.statuses = { heartbeat: [503, 503, 503] };
  let finish!: () => void;
  s.journal.provider = () => new Promise((resolve) => (finish = () => resolve(baseReply())));
  const worker = runModelTurnWorker(s.options);
  await s.clock.runUntil(() => s.events.some((e) => e.type === "failed"));
  assert.deepEqual(s.clock.waits, [20_000, 250, 500]);
  assert.deepEqual(s.events.at(-1), { type: "failed", taskId: IDS.task, code: "desktop_api_test_503" });
  assert.equal(s.clock.pendingTimers, 0, "no more heartbeats for this turn");
  // Three tries of the one heartbeat share its key.
  assert.deepEqual(new Set(s.service.sent("heartbeat").map((r) => r.headers["idempotency-key"])).size, 1);
  finish();
  await s.clock.run(worker);
  assert.equal(s.events.at(-1)!.type, "completed");
});

test("provider-started is tried three times with 250 and 500 ms between; its failure fails the turn as absent", async () => {
  const ok = await setup();
  stopAfter(ok, "complete");
  ok.service.statuses = { "provider-started": [503, 502] };
  await ok.clock.run(runModelTurnWorker(ok.options));
  // The last wait is the first heartbeat's, ended by the reply.
  assert.deepEqual(ok.clock.waits, [250, 500, 20_000]);
  assert.equal(ok.service.sent("provider-started").length, 3);
  assert.equal(new Set(ok.service.sent("provider-started").map((r) => r.headers["idempotency-key"])).size, 1);

  const bad = await setup();
  bad.service.statuses = { "provider-started": [503, 503, 503] };
  const result = await bad.clock.run(outcome(runModelTurnWorker(bad.options)));
  assert.equal(result, "desktop_api_test_503");
  const fail = bad.service.sent("fail")[0]!;
  assert.equal(fail.body.failure_code, "desktop_api_test_503");
  assert.equal(fail.body.provider_call_conclusively_absent, true);
  assert.deepEqual(bad.journal.commands(), ["prepare", "absent"]);
  assert.equal(bad.journal.providerCalls, 0);
  assert.equal(await bad.delivery.stored(), null);
  assert.deepEqual(bad.events.at(-1), { type: "failed", taskId: IDS.task, code: "desktop_api_test_503" });
});

test("a stop mid-invoke lets the turn deliver, then the worker resolves", async () => {
  const s = await setup([claimAt(T0), claimAt(T0)]);
  let finish!: () => void;
  s.journal.provider = () => new Promise((resolve) => (finish = () => resolve(baseReply())));
  const worker = runModelTurnWorker(s.options);
  await s.clock.runUntil(() => s.journal.providerCalls === 1);
  s.abort.abort();
  finish();
  await s.clock.run(worker);
  assert.deepEqual(s.actions(), ["claim", "provider-started", "complete"]);
  assert.equal(await s.delivery.stored(), null);
});

test("a stop before the provider start fails the turn with connector_aborted, absent", async () => {
  const s = await setup();
  s.journal.duringPrepare = () => s.abort.abort();
  await assert.rejects(s.clock.run(runModelTurnWorker(s.options)), (e) => e instanceof ConnectorError && e.code === "connector_aborted");
  assert.deepEqual(s.actions(), ["claim", "fail"]);
  assert.equal(s.service.sent("fail")[0]!.body.failure_code, "connector_aborted");
  assert.equal(s.service.sent("fail")[0]!.body.provider_call_conclusively_absent, true);
  assert.deepEqual(s.journal.commands(), ["prepare", "absent"]);
  assert.equal(await s.delivery.stored(), null);
});

test("a turn stopped before its provider start fails with connector_aborted, whatever the stop's reason", async () => {
  const reasons: [string, unknown][] = [
    ["no reason", undefined],
    ["an error", new Error("stopped by the user")],
    ["a text", "connector shutting down"],
  ];
  const points: [string, (s: Awaited<ReturnType<typeof setup>>, stop: () => void) => void][] = [
    ["during prepare", (s, stop) => (s.journal.duringPrepare = stop)],
    ["between provider-started tries", (s, stop) => {
      s.service.statuses = { "provider-started": [503] };
      s.service.onAction = (a) => a === "provider-started" && stop();
    }],
  ];
  for (const [reasonName, reason] of reasons) {
    for (const [pointName, arrange] of points) {
      const name = `${reasonName}, ${pointName}`;
      const s = await setup();
      arrange(s, () => (reason === undefined ? s.abort.abort() : s.abort.abort(reason)));
      const result = await s.clock.run(outcome(runModelTurnWorker(s.options)));
      assert.equal(result, "connector_aborted", name);
      const fail = s.service.sent("fail")[0]!;
      assert.deepEqual([fail.body.failure_code, fail.body.provider_call_conclusively_absent], ["connector_aborted", true], name);
      assert.deepEqual(s.events.at(-1), { type: "failed", taskId: IDS.task, code: "connector_aborted" }, name);
      assert.equal(s.journal.providerCalls, 0, name);
    }
  }
});

test("an invoke failure is reported as not absent and retired with no checksum", async () => {
  const s = await setup();
  s.journal.provider = async () => {
    throw "connector_transport_failed";
  };
  assert.equal(await s.clock.run(outcome(runModelTurnWorker(s.options))), "connector_transport_failed");
  assert.equal(s.service.sent("fail")[0]!.body.provider_call_conclusively_absent, false);
  assert.deepEqual(s.journal.entry(s.turn), { state: "retired", checksum: null });
  assert.equal(await s.delivery.stored(), null);
});

test("a claim for another model is failed as absent; the absence check then fails and the record keeps its failure", async () => {
  const s = await setup([claimAt(T0, { required_provider_model_revision: "gpt-5.6-sol-2026-01-15" })]);
  const result = await s.clock.run(outcome(runModelTurnWorker(s.options)));
  assert.equal(result, "connector_turn_session_binding_mismatch");
  const fail = s.service.sent("fail")[0]!;
  assert.equal(fail.body.failure_code, "connector_task_session_binding_mismatch");
  assert.equal(fail.body.provider_call_conclusively_absent, true);
  assert.deepEqual((await s.delivery.stored())!.failure, { code: "connector_task_session_binding_mismatch", providerCallConclusivelyAbsent: true });
  assert.deepEqual(s.events.map((e) => e.type), ["claimed"]);
});

test("expiries in the contract's forms that engines' date parsers refuse still give a deadline: the turn is delivered", async () => {
  // WebKit reads no lower-case "t" or "z"; V8 reads no leap second.
  for (const expires of ["2026-06-01t10:10:00z", "2026-06-30T23:59:60Z", "2026-06-01 10:10:00.5+00:00"]) {
    const s = await setup([claimAt(T0, { expires_at: expires })]);
    stopAfter(s, "complete");
    await s.clock.run(runModelTurnWorker(s.options));
    assert.deepEqual(s.actions(), ["claim", "provider-started", "complete"], expires);
    assert.equal(await s.delivery.stored(), null, expires);
  }
});

test("completion is retried until the record's deadline; then the worker ends with the record ready", async () => {
  const s = await setup();
  s.service.statuses = { complete: Array(200).fill(503) };
  const result = await s.clock.run(outcome(runModelTurnWorker({ ...s.options, terminalConfirmationGraceMs: 1_000 })));
  assert.equal(result, "desktop_api_test_503");
  const stored = (await s.delivery.stored())!;
  assert.notEqual(stored.completedAt, null);
  const deadline = terminalDeadline(stored.claim, 1_000, stored.claimedAt);
  assert.ok(s.clock.now() >= deadline && s.clock.now() - deadline < 10, "stops at the deadline");
  const waits = s.clock.waits;
  assert.deepEqual(waits.slice(0, 8), [20_000, 250, 500, 1000, 2000, 4000, 4000, 4000]);
  assert.equal(new Set(s.service.sent("complete").map((r) => r.headers["idempotency-key"])).size, 1);
  assert.equal(s.service.sent("complete").every((r) => r.body.completed_at === stored.completedAt), true);
  assert.equal(s.service.sent("fail").length, 0);
  assert.deepEqual(s.events.at(-1), { type: "failed", taskId: IDS.task, code: "desktop_api_test_503" });
  assert.equal(s.journal.entry(s.turn).state, "completed");
});

test("a permanent refusal of the completion ends the worker at once with the record ready", async () => {
  const s = await setup();
  s.service.statuses = { complete: [409] };
  assert.equal(await s.clock.run(outcome(runModelTurnWorker(s.options))), "desktop_api_test_409");
  assert.equal(s.service.sent("complete").length, 1);
  assert.notEqual((await s.delivery.stored())!.completedAt, null);
});

test("a stop leaves the report of a turn's outcome to its record: no more tries, nothing lost, sent again under its key", async () => {
  type Setup = Awaited<ReturnType<typeof setup>>;
  const rows: {
    name: string;
    arrange(s: Setup): void;
    // How the worker ends: "resolved" or its code.
    ends: string;
    // Tries of the report before and after the stop.
    tries: { action: string; count: number };
    stored: "ready" | { code: string; absent: boolean };
    events: string[];
    journal: string[];
  }[] = [
    {
      name: "a stop between the completion's tries",
      arrange: (s) => {
        s.service.statuses = { complete: Array(200).fill(503) };
        s.service.onAction = (a) => a === "complete" && s.service.sent("complete").length === 2 && s.abort.abort();
      },
      ends: "resolved",
      tries: { action: "complete", count: 2 },
      stored: "ready",
      events: ["claimed"],
      journal: ["prepare", "invoke"],
    },
    {
      name: "a provider call that outlasts the stop: its result is reported once",
      arrange: (s) => {
        s.service.statuses = { complete: Array(200).fill(503) };
        s.journal.provider = async () => {
          s.abort.abort();
          return baseReply();
        };
      },
      ends: "resolved",
      tries: { action: "complete", count: 1 },
      stored: "ready",
      events: ["claimed"],
      journal: ["prepare", "invoke"],
    },
    {
      name: "a turn stopped before its provider start, its failure report refused for now",
      arrange: (s) => {
        s.service.statuses = { fail: Array(200).fill(503) };
        s.journal.duringPrepare = () => s.abort.abort();
      },
      ends: "connector_aborted",
      tries: { action: "fail", count: 1 },
      stored: { code: "connector_aborted", absent: true },
      events: ["claimed"],
      journal: ["prepare"],
    },
  ];
  for (const row of rows) {
    const s = await setup([claimAt(T0), claimAt(T0)]);
    row.arrange(s);
    const ended = await s.clock.run(runModelTurnWorker(s.options).then(() => "resolved", (error: unknown) => connectorFailureCode(error)));
    assert.equal(ended, row.ends, row.name);
    assert.equal(s.service.sent(row.tries.action).length, row.tries.count, row.name);
    // Only the one claim: a stopped worker claims nothing more.
    assert.equal(s.service.sent("claim").length, 1, row.name);
    const stored = (await s.delivery.stored())!;
    if (row.stored === "ready") {
      assert.notEqual(stored.completedAt, null, row.name);
      assert.equal(stored.failure, null, row.name);
    } else {
      assert.deepEqual(stored.failure, { code: row.stored.code, providerCallConclusivelyAbsent: row.stored.absent }, row.name);
    }
    assert.deepEqual(s.events.map((e) => e.type), row.events, row.name);
    assert.deepEqual(s.journal.commands(), row.journal, row.name);
    assert.equal(s.journal.providerCalls, row.stored === "ready" ? 1 : 0, row.name);

    // The next Connect sends the same report under the same key, and the turn ends.
    const sentBefore = s.service.sent(row.tries.action).map((r) => [r.headers["idempotency-key"], r.body.completed_at]);
    s.service.statuses = {};
    s.service.onAction = null;
    const recovered = await s.clock.run(settleStoredDelivery({ ...s.options, signal: new AbortController().signal }, "connect"));
    assert.deepEqual(recovered, row.stored === "ready" ? { outcome: "completed" } : { outcome: "failed", code: "connector_aborted" }, row.name);
    const last = s.service.sent(row.tries.action).at(-1)!;
    assert.deepEqual([last.headers["idempotency-key"], last.body.completed_at], sentBefore[0], row.name);
    assert.equal(s.journal.providerCalls, row.stored === "ready" ? 1 : 0, `${row.name}: no second provider call`);
    assert.equal(await s.delivery.stored(), null, row.name);
  }
});

test("retry until the deadline: doubling waits capped at 4 s, the last one cut to the deadline", async () => {
  const clock = new FakeClock(T0);
  let calls = 0;
  const failing = async () => {
    calls += 1;
    throw new ServiceError(503, "UNAVAILABLE");
  };
  await assert.rejects(clock.run(retryUntilDeadline(failing, T0 + 13_000, 250, clock)), { message: "503:UNAVAILABLE" });
  assert.deepEqual(clock.waits, [250, 500, 1000, 2000, 4000, 4000, 1250]);
  assert.equal(calls, 8);
  assert.equal(clock.now(), T0 + 13_000);

  const permanent = new FakeClock(T0);
  const refused = async () => {
    throw new ServiceError(404, "NOT_FOUND");
  };
  await assert.rejects(permanent.run(retryUntilDeadline(refused, T0 + 13_000, 250, permanent)), { message: "404:NOT_FOUND" });
  assert.deepEqual(permanent.waits, []);

  // A locally refused result (status 0) is transient.
  const local = new FakeClock(T0);
  const once = async () => {
    if (local.waits.length === 0) throw new ServiceError(0, "TURN_RESULT_INVALID");
    return "sent";
  };
  assert.equal(await local.run(retryUntilDeadline(once, T0 + 1000, 250, local)), "sent");

  // A stop ends the retries at once: no try follows a failure under a stop, and a wait
  // between tries ends with it. The report is left to the delivery record (the next
  // Connect sends it again under the same key); a permanent refusal stays itself.
  const rows: { name: string; failure: unknown; stop: "none" | "before" | "during the wait"; calls: number; outcome: string }[] = [
    { name: "no stop: tried again after the wait", failure: new ServiceError(503, "UNAVAILABLE"), stop: "none", calls: 2, outcome: "sent" },
    { name: "no sign-in session, no stop", failure: new Error("AUTH_SESSION_UNAVAILABLE"), stop: "none", calls: 2, outcome: "sent" },
    { name: "an outage under a stop", failure: new ServiceError(503, "UNAVAILABLE"), stop: "before", calls: 1, outcome: "left" },
    { name: "no sign-in session under a stop", failure: new Error("AUTH_SESSION_UNAVAILABLE"), stop: "before", calls: 1, outcome: "left" },
    { name: "a stop during the wait", failure: new ServiceError(0, "TRANSPORT_UNAVAILABLE"), stop: "during the wait", calls: 1, outcome: "left" },
    { name: "a permanent refusal under a stop", failure: new ServiceError(409, "TURN_ATTEMPT_CONFLICT"), stop: "before", calls: 1, outcome: "409:TURN_ATTEMPT_CONFLICT" },
  ];
  for (const row of rows) {
    const c = new FakeClock(T0);
    const stop = new AbortController();
    if (row.stop === "before") stop.abort();
    let tries = 0;
    const report = async () => {
      tries += 1;
      if (tries === 1) {
        if (row.stop === "during the wait") setTimeout(() => stop.abort(), 0);
        throw row.failure;
      }
      return "sent";
    };
    const got = await c.run(
      retryUntilDeadline(report, T0 + 60_000, 250, c, stop.signal).then(
        (value) => value,
        (error: unknown) => (error instanceof ReportLeftToRecord ? (error.last === row.failure ? "left" : "left with another error") : (error as Error).message),
      ),
    );
    assert.equal(got, row.outcome, row.name);
    assert.equal(tries, row.calls, row.name);
  }
});

test("deadlines: the earlier of expiry and time-out, each with the grace", () => {
  const start = T0;
  const rows: [Partial<ClaimedCustomerTurn>, number, number | string][] = [
    [{ expires_at: new Date(T0 + 600_000).toISOString(), timeout_seconds: 300 }, 90_000, T0 + 390_000],
    [{ expires_at: new Date(T0 + 100_000).toISOString(), timeout_seconds: 300 }, 90_000, T0 + 190_000],
    [{ expires_at: new Date(T0 + 600_000).toISOString(), timeout_seconds: 0.0015 }, 0, T0 + 2],
    [{ expires_at: new Date(T0 + 100_000).toISOString().toLowerCase(), timeout_seconds: 300 }, 90_000, T0 + 190_000],
    [{ expires_at: "2026-06-01 11:01:40+01:00", timeout_seconds: 300 }, 90_000, T0 + 190_000],
    [{ expires_at: "2026-13-01T00:00:00Z", timeout_seconds: 300 }, 0, "connector_task_expiry_invalid"],
    [{ expires_at: "2026-06-01T10:05:00", timeout_seconds: 300 }, 0, "connector_task_expiry_invalid"],
    [{ expires_at: undefined, timeout_seconds: 300 }, 0, "connector_task_expiry_invalid"],
    [{ timeout_seconds: Infinity }, 0, "connector_task_expiry_invalid"],
  ];
  for (const [edit, grace, expected] of rows) {
    const claim = { ...claimAt(T0), ...edit } as ClaimedCustomerTurn;
    if (typeof expected === "number") assert.equal(terminalDeadline(claim, grace, start), expected);
    else assert.throws(() => terminalDeadline(claim, grace, start), { message: expected });
  }
});

test("failure codes and permanence", () => {
  const abort = new AbortController();
  abort.abort();
  const rows: [unknown, string][] = [
    [new ConnectorError("connector_turn_prompt_mismatch"), "connector_turn_prompt_mismatch"],
    [new ServiceError(409, "Turn_Already_Closed"), "desktop_api_turn_already_closed"],
    [abort.signal.reason, "connector_aborted"],
    [new Error("connector_codex_control_timeout"), "connector_codex_control_timeout"],
    ["connector_runtime_busy", "connector_runtime_busy"],
    ["envelope_open_failed", "connector_execution_failed"],
    ["credential_store_unavailable", "connector_execution_failed"],
    ["connector_UPPER", "connector_execution_failed"],
    [new Error("DEVICE_SCOPE_UNAVAILABLE"), "connector_execution_failed"],
    [42, "connector_execution_failed"],
  ];
  for (const [error, code] of rows) assert.equal(connectorFailureCode(error), code, String(error));
  const statuses: [number, boolean][] = [[0, false], [400, true], [404, true], [408, false], [425, false], [429, false], [499, true], [500, false], [503, false]];
  for (const [status, permanent] of statuses) assert.equal(isPermanentServiceError(new ServiceError(status, "X")), permanent, String(status));
  assert.equal(isPermanentServiceError("connector_runtime_busy"), false);
});

// Activation hands the workers the page's bridge and delivery store as they are.
export type RuntimeFitsWorkers = [ConnectorRuntime] extends [TurnRuntime] ? true : never;
export type StoreFitsWorkers = [CustomerDeliveryStore] extends [DeliveryStorePort] ? true : never;
export const bridgesFit: [RuntimeFitsWorkers, StoreFitsWorkers] = [true, true];
