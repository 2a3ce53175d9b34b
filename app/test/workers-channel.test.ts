import assert from "node:assert/strict";
import { verify } from "node:crypto";
import { test } from "node:test";
import type { ChannelLease, PendingChannelMessage } from "../src/api/channels";
import type { WorkerEvent } from "../src/workers/events";
import { resultSignatureMessage, responseChecksum, usageChecksum } from "../src/proofs/device-proof";
import { channelMessageToClaim, runChannelWorker, type ChannelWorkerOptions } from "../src/workers";
import { FakeService, outcome, type Answer, type Seen } from "./fake-service";
import { baseReply, FakeClock, FakeJournal, IDS, MODEL, SESSION, T0, turnText } from "./fixtures/workers";

const CHANNELS = ["c0000000-0000-4000-8000-000000000001", "c0000000-0000-4000-8000-000000000002", "c0000000-0000-4000-8000-000000000003"];

function lease(n: number, role = "owner"): ChannelLease {
  return {
    channel_id: CHANNELS[n]!,
    case_id: IDS.case,
    invocation_id: `d0000000-0000-4000-8000-00000000000${n}`,
    role,
    epoch: 3,
    lease_token: `e0000000-0000-4000-8000-00000000000${n}`,
    lease_expires_at: "2026-06-01T10:10:00.000Z",
  };
}

function tokenOf(n: number, sequence: number): string {
  return `${n}${sequence}`.padEnd(64, "a");
}

// A turn request of channel n; its turn has an invocation and key of its own.
function message(n: number, sequence: number, edit: Partial<PendingChannelMessage> = {}): PendingChannelMessage {
  return {
    channel_id: CHANNELS[n]!,
    epoch: 3,
    message_id: `f0000000-0000-4000-8000-0000000000${n}${sequence}`,
    message_type: "turn_request",
    sequence,
    turn_token: tokenOf(n, sequence),
    request_kind: "responses_turn",
    protocol_version: "v3",
    payload_ciphertext_b64: Buffer.from(`A1 ${n} ${sequence}`).toString("base64"),
    profile_id: "max-owner",
    profile_version: "2026.1",
    requested_model_identifier: MODEL,
    model_assurance: "reference",
    provider_idempotency_key: `provider-idem-${n}${sequence}`,
    max_output_tokens: 32000,
    timeout_seconds: 300,
    ...edit,
  };
}

class ChannelService {
  readonly fake = new FakeService();
  leases: (ChannelLease | Answer | null)[] = [];
  pending = new Map<string, PendingChannelMessage[]>();
  statuses: Record<string, number[]> = {};
  // Holds the pending answer of a channel until the test lets it go.
  gate: ((channelId: string) => Promise<void>) | null = null;

  constructor() {
    this.fake.client.setExecutionSession(IDS.session);
    this.fake.on("POST", /^\/v3\/model-invocations\/claim$/, () => {
      const next = this.leases.shift();
      if (next === undefined || next === null) return { body: { status: "none" } };
      if ("channel_id" in next) return { body: next };
      return next as Answer;
    });
    this.fake.on("GET", /^\/v3\/model-invocations\/[^/]+\/pending\?/, (req) => {
      const id = req.path.split("/")[3]!;
      const after = Number(new URL("https://x" + req.path).searchParams.get("after_sequence"));
      const next = (this.pending.get(id) ?? []).find((m) => m.sequence > after);
      return { body: next ?? { status: "none" } };
    });
    this.fake.on("POST", /^\/v3\/model-invocations\/[^/]+\/[a-z-]+\?/, (req) => {
      const action = this.action(req);
      const status = this.statuses[action]?.shift();
      if (status !== undefined) return { status, body: { error_code: `TEST_${status}` } };
      return { body: { status: "ok" } };
    });
  }

  action(req: Seen): string {
    return req.path.split("?")[0]!.split("/").pop()!;
  }

  sent(action: string, channel?: number): Seen[] {
    return this.fake.requests.filter(
      (r) => this.action(r) === action && (channel === undefined || r.path.includes(CHANNELS[channel]!)),
    );
  }

  calls(): string[] {
    return this.fake.requests.map((r) => this.action(r));
  }
}

async function setup() {
  const clock = new FakeClock(T0);
  const service = new ChannelService();
  const journal = new FakeJournal();
  const events: WorkerEvent[] = [];
  const abort = new AbortController();
  const envelopes = new Map<string, string>();
  for (const n of [0, 1, 2]) {
    for (const sequence of [1, 2, 3]) {
      const m = message(n, sequence);
      envelopes.set(
        m.payload_ciphertext_b64,
        await turnText((turn) => {
          turn.invocation_id = `d0000000-0000-4000-8000-00000000000${n}`;
          turn.body.metadata.norva_invocation_id = turn.invocation_id;
          turn.idempotency_key = m.provider_idempotency_key;
        }),
      );
    }
  }
  const options: ChannelWorkerOptions = {
    ...SESSION,
    api: service.fake.client,
    runtime: journal,
    signal: abort.signal,
    openEnvelope: async (b64) => {
      const text = envelopes.get(b64);
      if (text === undefined) throw "envelope_open_failed";
      return text;
    },
    signWithDeviceKey: service.fake.device.signWithDeviceKey,
    onEvent: (event) => events.push(event),
    clock,
  };
  const turnOf = (n: number, sequence: number) => JSON.parse(envelopes.get(message(n, sequence).payload_ciphertext_b64)!);
  return { clock, service, journal, events, abort, options, turnOf };
}

type Setup = Awaited<ReturnType<typeof setup>>;

// Stops the worker at its first idle event.
function stopWhenIdle(s: Setup) {
  const onEvent = s.options.onEvent!;
  s.options.onEvent = (event) => {
    onEvent(event);
    if (event.type === "idle") s.abort.abort();
  };
}

test("a channel's turns run in order, each signed, submitted, retired; the channel is released when it runs dry", async () => {
  const s = await setup();
  s.service.leases = [lease(0, "preparer")];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1), message(0, 2)]);
  stopWhenIdle(s);
  await s.clock.run(runChannelWorker(s.options));

  const channelCalls = s.service.calls().filter((c) => c !== "claim");
  assert.deepEqual(channelCalls, ["pending", "turn-started", "turn-result", "pending", "turn-started", "turn-result", "pending", "release"]);
  const pendingPaths = s.service.sent("pending").map((r) => new URL("https://x" + r.path).searchParams.get("after_sequence"));
  assert.deepEqual(pendingPaths, ["0", "1", "2"]);
  assert.equal(s.journal.providerCalls, 2);
  const checksum = await responseChecksum(baseReply().content);
  for (const sequence of [1, 2]) assert.deepEqual(s.journal.entry(s.turnOf(0, sequence)), { state: "retired", checksum });

  const token = tokenOf(0, 1);
  const started = s.service.sent("turn-started")[0]!;
  assert.equal(started.headers["idempotency-key"], "channel-started-" + token.slice(0, 16));
  assert.match(started.path, new RegExp(`turn_token=${token}&lease_token=${lease(0).lease_token}$`));
  const result = s.service.sent("turn-result")[0]!;
  assert.equal(result.headers["idempotency-key"], "channel-result-" + token.slice(0, 24));
  assert.equal(result.headers["x-norva-execution-session"], IDS.session);
  const body = result.body;
  assert.deepEqual(Object.keys(body).sort(), [
    "attempt", "channel_id", "content", "device_id", "model_assurance", "provider_reported_model_identifier",
    "requested_model_identifier", "signature", "signing_key_id", "turn_token", "usage",
  ]);
  assert.equal(body.attempt, 1);
  assert.equal(body.turn_token, token);
  const signed = resultSignatureMessage(
    CHANNELS[0]!, 1, checksum, await usageChecksum(body.usage), MODEL, body.provider_reported_model_identifier, "reference", "v3",
  );
  assert.ok(verify(null, signed, s.service.fake.device.publicKey, Buffer.from(body.signature, "base64")));
  assert.equal(s.service.sent("release")[0]!.headers["idempotency-key"], `channel-release-${CHANNELS[0]}-3`);
  assert.match(s.service.sent("claim")[0]!.headers["idempotency-key"]!, /^channel-claim-[0-9a-f-]{36}$/);
  assert.notEqual(s.service.sent("claim")[0]!.headers["idempotency-key"], s.service.sent("claim")[1]!.headers["idempotency-key"]);
  assert.deepEqual(s.events, [
    { type: "claimed", taskId: CHANNELS[0], profileId: "preparer" },
    { type: "completed", taskId: CHANNELS[0] },
    { type: "completed", taskId: CHANNELS[0] },
    { type: "idle" },
  ]);
});

test("two channels are served at once and no third is claimed until one ends", async () => {
  const s = await setup();
  s.service.leases = [lease(0), lease(1), lease(2)];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
  s.service.pending.set(CHANNELS[1]!, [message(1, 1)]);
  const finish = new Map<string, () => void>();
  s.journal.provider = (turn) =>
    new Promise((resolve) => finish.set((turn as { invocation_id: string }).invocation_id, () => resolve(baseReply())));
  const worker = runChannelWorker({ ...s.options, maxConcurrentChannels: 5, heartbeatIntervalMs: 1_000_000 });
  await s.clock.runUntil(() => s.journal.providerCalls === 2);
  // Time passes: the worker looks again after each idle delay but claims nothing.
  const at = s.clock.now();
  await s.clock.runUntil(() => s.clock.now() - at >= 3_000);
  assert.equal(s.service.sent("claim").length, 2);
  finish.get(lease(0).invocation_id)!();
  await s.clock.runUntil(() => s.service.sent("claim").length >= 3);
  assert.deepEqual(s.events.filter((e) => e.type === "claimed").map((e) => (e as { taskId: string }).taskId), CHANNELS);
  s.abort.abort();
  finish.get(lease(1).invocation_id)!();
  await s.clock.run(worker);
  // The stop lets every served channel finish its turn and be released.
  assert.equal(s.service.sent("release").length, 3);
  assert.equal(s.service.sent("turn-result").length, 2);
});

test("a duplicate channel is released and ends the worker once the served channel has ended", async () => {
  const s = await setup();
  s.service.leases = [lease(0), lease(0)];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
  let finish!: () => void;
  s.journal.provider = () => new Promise((resolve) => (finish = () => resolve(baseReply())));
  const worker = outcome(runChannelWorker(s.options));
  await s.clock.runUntil(() => s.service.sent("release").length === 1);
  assert.equal(s.service.sent("release")[0]!.headers["idempotency-key"], `channel-release-${CHANNELS[0]}-3`);
  assert.equal(s.service.sent("turn-result").length, 0);
  finish();
  assert.equal(await s.clock.run(worker), "connector_channel_duplicate_claim");
  assert.equal(s.service.sent("turn-result").length, 1);
  assert.equal(s.service.sent("release").length, 2);
});

test("a failed claim is never retried: the worker ends with it after its channels end", async () => {
  const s = await setup();
  s.service.leases = [lease(0), { status: 503, body: { error_code: "UNAVAILABLE" } }];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
  const result = await s.clock.run(outcome(runChannelWorker(s.options)));
  assert.equal(result, "503:UNAVAILABLE");
  assert.equal(s.service.sent("claim").length, 2);
  assert.equal(s.service.sent("release").length, 1);
  assert.equal(s.service.sent("turn-result").length, 1);
});

test("a stop while idle resolves; with no channel served the worker polls every idle delay", async () => {
  const s = await setup();
  let claims = 0;
  s.service.fake.on("POST", /^\/v3\/model-invocations\/claim$/, () => {
    if (++claims === 3) s.abort.abort();
    return { body: { status: "none" } };
  });
  await s.clock.run(runChannelWorker(s.options));
  assert.equal(s.clock.now() - T0, 1500);
  assert.deepEqual(s.events, [{ type: "idle" }, { type: "idle" }, { type: "idle" }]);
});

// Every claim leases a new channel of the given kind, as a service does that leases
// channels before their first message is posted; the times of the claims and releases
// are kept.
function endlessChannels(s: Setup, kind: "empty" | "failing" | "serving") {
  const times = { claims: [] as number[], releases: [] as number[] };
  let n = 0;
  s.service.fake.on("POST", /^\/v3\/model-invocations\/claim$/, () => {
    times.claims.push(s.clock.now());
    n++;
    const id = `c1000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
    if (kind === "failing") s.service.pending.set(id, [message(0, 1, { channel_id: id, message_type: "notice" })]);
    // A turn of its own for each of the first nine (a turn served before is refused).
    if (kind === "serving") s.service.pending.set(id, [message((n - 1) % 3, 1 + Math.floor((n - 1) / 3), { channel_id: id })]);
    return { body: { ...lease(0), channel_id: id } };
  });
  s.service.fake.on("POST", /^\/v3\/model-invocations\/[^/]+\/release\?/, () => {
    times.releases.push(s.clock.now());
    return { body: { released: true } };
  });
  return times;
}

test("claims after channels that served nothing or failed wait the idle delay; after a served turn they go at once", async () => {
  const IDLE = 750;
  const N = 20;
  for (const [kind, channels] of [["empty", 2], ["empty", 1], ["failing", 2]] as const) {
    const s = await setup();
    const times = endlessChannels(s, kind);
    const worker = runChannelWorker({ ...s.options, maxConcurrentChannels: channels });
    await s.clock.runUntil(() => s.clock.now() - T0 >= N * IDLE);
    const claims = times.claims.length;
    assert.ok(claims <= N + 2, `${kind} channels, ${channels} at once: ${claims} claims in ${N} idle delays`);
    assert.ok(claims >= N - 2, `${kind} channels, ${channels} at once: still claims once per idle delay (${claims})`);
    s.abort.abort();
    await s.clock.run(worker);
  }

  // One channel at a time: the claim after a channel that served its turn follows its
  // release without a wait; after an empty channel it waits the idle delay.
  for (const [kind, wait] of [["serving", 0], ["empty", IDLE]] as const) {
    const s = await setup();
    const times = endlessChannels(s, kind);
    const worker = runChannelWorker({ ...s.options, maxConcurrentChannels: 1 });
    await s.clock.runUntil(() => times.claims.length >= 4);
    for (let i = 0; i < 3; i++) assert.equal(times.claims[i + 1]! - times.releases[i]!, wait, `${kind}: claim ${i + 2}`);
    s.abort.abort();
    await s.clock.run(worker);
  }
});

test("a turn already completed in the journal is answered from it with no provider call", async () => {
  const s = await setup();
  s.service.leases = [lease(0)];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
  s.journal.set(s.turnOf(0, 1), { state: "completed", reply: baseReply() });
  stopWhenIdle(s);
  await s.clock.run(runChannelWorker(s.options));
  assert.equal(s.journal.providerCalls, 0);
  assert.deepEqual(s.journal.commands(), ["retirement", "recover", "retire"]);
  assert.equal(s.service.sent("turn-started")[0]!.headers["idempotency-key"], "channel-started-" + tokenOf(0, 1).slice(0, 16));
  assert.equal(s.service.sent("turn-result").length, 1);
});

// The page was loaded again while the program still ran the turn's provider call: the
// worker waits for it and answers the channel from the journal, once.
test("a channel turn whose provider call still runs in the program is waited for and answered from the journal", async () => {
  for (const then of ["completed", "started"] as const) {
    const s = await setup();
    s.service.leases = [lease(0)];
    s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
    s.journal.set(s.turnOf(0, 1), { state: "running", asks: 2, then: then === "completed" ? { state: "completed", reply: baseReply() } : { state: "started" } });
    stopWhenIdle(s);
    await s.clock.run(runChannelWorker(s.options));
    assert.equal(s.journal.providerCalls, 0, then);
    assert.deepEqual(s.journal.commands().slice(0, 4), ["retirement", "recover", "recover", "recover"], then);
    assert.equal(s.clock.waits.filter((ms) => ms === 1000).length, 2, `${then}: a second's wait per answer that the call runs`);
    assert.equal(s.events.filter((e) => e.type === "waiting").length, 1, `${then}: the wait said once`);
    if (then === "completed") {
      assert.equal(s.service.sent("turn-result").length, 1, "answered once");
      assert.equal(s.service.sent("failure").length, 0);
    } else {
      assert.equal(s.service.sent("turn-result").length, 0);
      assert.equal(s.service.sent("failure")[0]!.body.failure_code, "connector_provider_outcome_uncertain");
    }
  }
});

interface FailureRow {
  name: string;
  arrange: (s: Setup) => void;
  reported: string | null;
  event: string;
}

const failureRows: FailureRow[] = [
  { name: "retired entry", arrange: (s) => s.journal.set(s.turnOf(0, 1), { state: "retired", checksum: null }), reported: "connector_turn_retired", event: "connector_turn_retired" },
  { name: "started entry", arrange: (s) => s.journal.set(s.turnOf(0, 1), { state: "started" }), reported: "connector_provider_outcome_uncertain", event: "connector_provider_outcome_uncertain" },
  { name: "retirement query refused", arrange: (s) => (s.journal.refuse.retirement = "connector_runtime_busy"), reported: "connector_runtime_busy", event: "connector_runtime_busy" },
  { name: "prepare refused", arrange: (s) => (s.journal.refuse.prepare = "connector_credential_missing"), reported: "connector_credential_missing", event: "connector_credential_missing" },
  { name: "native text without the prefix", arrange: (s) => (s.journal.refuse.prepare = "credential_store_unavailable"), reported: "connector_channel_execution_failed", event: "connector_channel_execution_failed" },
  { name: "invoke failed", arrange: (s) => (s.journal.provider = async () => { throw "connector_transport_failed"; }), reported: "connector_transport_failed", event: "connector_transport_failed" },
  { name: "report itself fails", arrange: (s) => { s.journal.provider = async () => { throw "connector_transport_failed"; }; s.service.statuses.failure = [500]; }, reported: "connector_transport_failed", event: "connector_channel_execution_failed" },
  { name: "reply refused by its check", arrange: (s) => (s.journal.provider = async () => ({ ...baseReply(), input_tokens: 7 })), reported: null, event: "connector_turn_usage_mismatch" },
  { name: "envelope does not open", arrange: (s) => s.service.pending.set(CHANNELS[0]!, [message(0, 1, { payload_ciphertext_b64: "QkFE" })]), reported: null, event: "connector_channel_execution_failed" },
  { name: "payload of another session", arrange: (s) => (s.options.executionSessionId = "aaaaaaaa-4444-4444-8444-444444444444"), reported: null, event: "connector_turn_session_binding_mismatch" },
  { name: "message that is no turn", arrange: (s) => s.service.pending.set(CHANNELS[0]!, [message(0, 1, { message_type: "notice" })]), reported: null, event: "connector_channel_message_unsupported" },
  { name: "turn-started refused", arrange: (s) => (s.service.statuses["turn-started"] = [409]), reported: null, event: "connector_channel_execution_failed" },
  { name: "result refused", arrange: (s) => (s.service.statuses["turn-result"] = [409]), reported: null, event: "connector_channel_execution_failed" },
  { name: "retirement refused after the result", arrange: (s) => (s.journal.refuse.retire = "connector_journal_io_failed"), reported: null, event: "connector_journal_io_failed" },
];

test("a failed turn ends its channel; only native refusals of the turn are reported to the channel", async () => {
  for (const row of failureRows) {
    const s = await setup();
    s.service.leases = [lease(0)];
    s.service.pending.set(CHANNELS[0]!, [message(0, 1), message(0, 2)]);
    row.arrange(s);
    stopWhenIdle(s);
    await s.clock.run(runChannelWorker(s.options));
    const failures = s.service.sent("failure");
    if (row.reported === null) {
      assert.equal(failures.length, 0, `${row.name}: not reported`);
    } else {
      assert.equal(failures.length, 1, `${row.name}: reported`);
      assert.deepEqual(failures[0]!.body, { channel_id: CHANNELS[0], failure_code: row.reported, turn_token: tokenOf(0, 1) }, row.name);
      assert.equal(failures[0]!.headers["idempotency-key"], "channel-failure-" + tokenOf(0, 1).slice(0, 24), row.name);
    }
    assert.deepEqual(
      s.events.filter((e) => e.type !== "idle"),
      [
        { type: "claimed", taskId: CHANNELS[0], profileId: "owner" },
        { type: "failed", taskId: CHANNELS[0], code: row.event },
      ],
      row.name,
    );
    // The channel ends at the failed turn and is released.
    assert.equal(s.service.sent("pending").length, 1, `${row.name}: no further message`);
    assert.equal(s.service.sent("release").length, 1, `${row.name}: released`);
    assert.ok(s.journal.providerCalls <= 1, row.name);
  }
});

test("a reply refused after the invoke leaves the journal entry completed", async () => {
  const s = await setup();
  s.service.leases = [lease(0)];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1)]);
  s.journal.provider = async () => ({ ...baseReply(), input_tokens: 7 });
  stopWhenIdle(s);
  await s.clock.run(runChannelWorker(s.options));
  assert.equal(s.journal.entry(s.turnOf(0, 1)).state, "completed");
});

test("channel heartbeats: at their interval, keys restart at 1 for every turn, and a failure fails the turn after the invoke", async () => {
  const s = await setup();
  s.service.leases = [lease(0)];
  s.service.pending.set(CHANNELS[0]!, [message(0, 1), message(0, 2)]);
  const finish: (() => void)[] = [];
  s.journal.provider = () => new Promise((resolve) => finish.push(() => resolve(baseReply())));
  stopWhenIdle(s);
  const worker = runChannelWorker({ ...s.options, heartbeatIntervalMs: 5 });
  await s.clock.runUntil(() => s.service.sent("heartbeat").length === 2);
  // The interval has a floor of 10 ms.
  assert.equal(s.clock.now() - T0, 20);
  finish[0]!();
  await s.clock.runUntil(() => s.service.sent("heartbeat").length === 4);
  const keys = s.service.sent("heartbeat").map((r) => r.headers["idempotency-key"]);
  const key = (i: number) => `channel-heartbeat-${CHANNELS[0]}-3-${i}`;
  assert.deepEqual(keys, [key(1), key(2), key(1), key(2)]);
  s.service.statuses.heartbeat = [503];
  await s.clock.runUntil(() => s.service.sent("heartbeat").length === 5);
  // The invoke goes on; the turn fails only when it has ended.
  assert.equal(s.events.filter((e) => e.type === "failed").length, 0);
  finish[1]!();
  await s.clock.run(worker);
  assert.deepEqual(s.events.filter((e) => e.type === "failed"), [{ type: "failed", taskId: CHANNELS[0], code: "connector_channel_execution_failed" }]);
  assert.equal(s.service.sent("turn-result").length, 1);
  assert.equal(s.service.sent("failure").length, 0);
  assert.equal(s.journal.entry(s.turnOf(0, 2)).state, "completed");
});

test("a failed release shows on a channel that had not failed, unless the worker was stopped", async () => {
  const s = await setup();
  s.service.leases = [lease(0)];
  s.service.statuses.release = [500];
  stopWhenIdle(s);
  await s.clock.run(runChannelWorker(s.options));
  assert.deepEqual(s.events, [
    { type: "claimed", taskId: CHANNELS[0], profileId: "owner" },
    { type: "failed", taskId: CHANNELS[0], code: "connector_channel_execution_failed" },
    { type: "idle" },
  ]);

  const failedFirst = await setup();
  failedFirst.service.leases = [lease(0)];
  failedFirst.service.pending.set(CHANNELS[0]!, [message(0, 1, { message_type: "notice" })]);
  failedFirst.service.statuses.release = [500];
  stopWhenIdle(failedFirst);
  await failedFirst.clock.run(runChannelWorker(failedFirst.options));
  assert.equal(failedFirst.events.filter((e) => e.type === "failed").length, 1);
});

test("a channel message becomes a claim-shaped record", () => {
  const full = channelMessageToClaim(message(0, 2));
  assert.deepEqual(full, {
    request_kind: "responses_turn",
    protocol_version: "v3",
    task_id: CHANNELS[0],
    attempt: 2,
    profile_id: "max-owner",
    profile_version: "2026.1",
    requested_model_identifier: MODEL,
    required_provider_model_revision: MODEL,
    model_assurance: "reference",
    provider_idempotency_key: "provider-idem-02",
    max_output_tokens: 32000,
    timeout_seconds: 300,
  });
  const empty = channelMessageToClaim(
    message(0, 1, {
      profile_id: null, profile_version: null, requested_model_identifier: null, model_assurance: "EXPERIMENTAL",
      provider_idempotency_key: null, max_output_tokens: null, timeout_seconds: null,
    }),
  );
  assert.deepEqual(
    [empty.profile_id, empty.profile_version, empty.requested_model_identifier, empty.required_provider_model_revision],
    ["", "", "", ""],
  );
  assert.deepEqual([empty.model_assurance, empty.provider_idempotency_key, empty.max_output_tokens, empty.timeout_seconds], ["reference", null, 0, 0]);
  assert.equal(channelMessageToClaim(message(0, 1, { model_assurance: "experimental" })).model_assurance, "experimental");
  assert.throws(() => channelMessageToClaim(message(0, 1, { message_type: "turn_cancel" })), { message: "connector_channel_message_unsupported" });
});
