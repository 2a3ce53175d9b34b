// The rules that give every kept record an end: what an answer means for a record, and
// what becomes of a delivery record, a session or begun open, and a device registration,
// by who asks, the answer and the clock.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ServiceError } from "../src/api/errors";
import { ConnectorError } from "../src/connectors/checks";
import {
  keptAtConnectText,
  keptAtRevokeText,
  keptAtSwitchText,
  keptDeliveryText,
  keptUntilTime,
  keptWithSessionText,
  stoppedConnectText,
} from "../src/controller/record-texts";
import { ReportLeftToRecord } from "../src/workers/timing";
import {
  deliversPending,
  fateOf,
  keptBy,
  keptDeliveryStops,
  readAnswer,
  unclosedSessionStops,
  type Answer,
  type Asker,
  type KeptBy,
  type KeptRecord,
  type Reading,
} from "../src/kept/rules";

test("an answer reads as transient, gone, final or as the keyring's word on the device keys", () => {
  const rows: [string, unknown, Reading, Reading?][] = [
    ["no connection", new ServiceError(0, "TRANSPORT_UNAVAILABLE"), "transient"],
    ["a time-out of the client", new ServiceError(0, "REQUEST_TIMEOUT"), "transient"],
    ["a 408", new ServiceError(408, "REQUEST_TIMEOUT"), "transient"],
    ["a 425", new ServiceError(425, "TOO_EARLY"), "transient"],
    ["a 429", new ServiceError(429, "SLOW_DOWN"), "transient"],
    ["a 503", new ServiceError(503, "UNAVAILABLE"), "transient"],
    ["a 401, whose refresh decides", new ServiceError(401, "AUTHENTICATION_REQUIRED"), "transient"],
    ["a 410 of any code", new ServiceError(410, "TASK_PURGED"), "gone"],
    ["404 NOT_FOUND", new ServiceError(404, "NOT_FOUND"), "gone"],
    ["a revoked device", new ServiceError(403, "device_revoked"), "gone"],
    // Only those who lose nothing by it read any 404 as gone.
    ["a 404 of another code", new ServiceError(404, "ROUTE_NOT_FOUND"), "final", "gone"],
    ["another 403", new ServiceError(403, "ACCESS_DENIED"), "final"],
    ["a 409", new ServiceError(409, "TURN_ATTEMPT_CONFLICT"), "final"],
    ["a locked keyring", "credential_store_unavailable", "transient"],
    ["a busy runtime", "connector_runtime_busy", "transient"],
    ["no sign-in session", new Error("AUTH_SESSION_UNAVAILABLE"), "transient"],
    ["an aborted wait", new DOMException("This operation was aborted", "AbortError"), "transient"],
    ["something that is no code", new TypeError("x is undefined"), "transient"],
    ["a turn that fails its checks", new ConnectorError("connector_turn_session_binding_mismatch"), "final"],
    ["an envelope that no longer opens", "envelope_open_failed", "final"],
    ["the device keys gone", "device_credentials_missing", "keys absent"],
    ["other device keys", new Error("DEVICE_REGISTRATION_KEY_MISMATCH"), "keys differ"],
  ];
  for (const [name, failure, reading, wide] of rows) {
    assert.equal(readAnswer(failure), reading, name);
    assert.equal(readAnswer(failure, true), wide ?? reading, `${name}, read wide`);
  }
});

test("what becomes of a kept record by who asks, the answer and the clock", () => {
  const deadline = 1_000_000;
  const delivery: KeptRecord = { kind: "delivery", deadline };
  const session: KeptRecord = { kind: "session" };
  const registration: KeptRecord = { kind: "registration" };
  const refused = (status: number, code: string): Answer => ({ failure: new ServiceError(status, code) });
  const all: Asker[] = ["connect", "switch", "sign-out", "release", "revoke"];
  // record, answer, askers, before the deadline, after it.
  const rows: [string, KeptRecord, Answer, Asker[], "keep" | "end", "keep" | "end"][] = [
    ["a delivery closed at the service", delivery, { disposition: "closed" }, all, "end", "end"],
    ["a delivery recorded at the service is finished, not let go", delivery, { disposition: "recorded" }, all, "keep", "keep"],
    ["a delivery still pending, for Connect, a sign-out or a removal", delivery, { disposition: "pending" }, ["connect", "switch", "sign-out", "release"], "keep", "keep"],
    ["a delivery still pending, for a revoke that deletes its keys", delivery, { disposition: "pending" }, ["revoke"], "keep", "end"],
    ["a delivery whose task is gone", delivery, refused(404, "NOT_FOUND"), all, "end", "end"],
    ["a delivery answered by another 404", delivery, refused(404, "ROUTE_NOT_FOUND"), all, "keep", "end"],
    ["a delivery refused for good", delivery, refused(409, "TURN_ATTEMPT_CONFLICT"), all, "keep", "end"],
    ["a delivery whose turn no longer opens", delivery, { failure: new ConnectorError("connector_turn_session_binding_mismatch") }, all, "keep", "end"],
    ["a delivery in an outage", delivery, refused(503, "UNAVAILABLE"), all, "keep", "keep"],
    ["a delivery with the keyring locked", delivery, { failure: "credential_store_unavailable" }, all, "keep", "keep"],
    ["a session gone, read wide", session, refused(404, "EXECUTION_SESSION_NOT_FOUND"), [...all, "shutdown"], "end", "end"],
    ["a session refused for good", session, refused(409, "SESSION_OPEN_CONFLICT"), ["connect", "switch", "shutdown", "sign-out", "release"], "keep", "keep"],
    ["a session refused for good, at a revoke of the device", session, refused(409, "SESSION_OPEN_CONFLICT"), ["revoke"], "end", "end"],
    ["a session in an outage, at a revoke", session, refused(503, "UNAVAILABLE"), ["revoke"], "keep", "keep"],
    ["a registration whose keys are gone", registration, { failure: "device_credentials_missing" }, ["restore", "connect"], "end", "end"],
    ["a registration of other keys", registration, { failure: new Error("DEVICE_REGISTRATION_KEY_MISMATCH") }, ["restore", "connect"], "end", "end"],
    ["a registration behind a locked keyring", registration, { failure: "credential_store_unavailable" }, ["restore", "connect"], "keep", "keep"],
  ];
  for (const [name, record, answer, askers, before, after] of rows) {
    for (const asker of askers) {
      assert.equal(fateOf(record, asker, answer, deadline - 1), before, `${name}, ${asker}, before the deadline`);
      assert.equal(fateOf(record, asker, answer, deadline), after, `${name}, ${asker}, at the deadline`);
    }
  }
});

test("what a stored delivery does to each action: delivered, let go, left for the next Connect, or stopping the action", () => {
  const deadline = 1_000_000;
  const delivery: KeptRecord = { kind: "delivery", deadline };
  // As the callers carry it out: a close asks nothing; a Connect delivers a pending
  // outcome; a record that stays stops only the actions that need it gone.
  const outcome = (asker: Asker, answer: Answer, now: number): string => {
    if (asker === "shutdown") return "goes on, kept";
    if (fateOf(delivery, asker, answer, now) === "end") return "goes on, let go";
    if ("disposition" in answer && answer.disposition === "pending" && deliversPending(asker)) return "delivered";
    return keptDeliveryStops(asker) ? "stops, kept" : "goes on, kept";
  };
  const pending: Answer = { disposition: "pending" };
  const refused: Answer = { failure: new ServiceError(409, "TURN_ATTEMPT_CONFLICT") };
  const outage: Answer = { failure: new ServiceError(503, "UNAVAILABLE") };
  // action, asker, then for pending, refused for good and an outage: before the deadline, past it.
  const rows: [string, Asker, [string, string], [string, string], [string, string]][] = [
    ["a close of the window", "shutdown", ["goes on, kept", "goes on, kept"], ["goes on, kept", "goes on, kept"], ["goes on, kept", "goes on, kept"]],
    ["Sign out", "sign-out", ["goes on, kept", "goes on, kept"], ["goes on, kept", "goes on, let go"], ["goes on, kept", "goes on, kept"]],
    ["Remove stored OpenAI API key, Disconnect Codex", "release", ["goes on, kept", "goes on, kept"], ["goes on, kept", "goes on, let go"], ["goes on, kept", "goes on, kept"]],
    ["Revoke this device", "revoke", ["stops, kept", "goes on, let go"], ["stops, kept", "goes on, let go"], ["stops, kept", "stops, kept"]],
    ["Connect with the session's own connection", "connect", ["delivered", "delivered"], ["stops, kept", "goes on, let go"], ["stops, kept", "stops, kept"]],
    ["Connect with a typed key or another selection", "switch", ["delivered", "delivered"], ["stops, kept", "goes on, let go"], ["stops, kept", "stops, kept"]],
  ];
  const answers: [string, Answer][] = [["pending", pending], ["refused for good", refused], ["an outage", outage]];
  for (const [action, asker, ...expected] of rows) {
    answers.forEach(([what, answer], i) => {
      const [before, after] = expected[i]!;
      assert.equal(outcome(asker, answer, deadline - 1), before, `${action}, ${what}, before the deadline`);
      assert.equal(outcome(asker, answer, deadline), after, `${action}, ${what}, past the deadline`);
    });
  }
});

test("a session the service does not close stops what needs it closed", () => {
  const rows: [string, unknown, Asker[], Asker[]][] = [
    // answer, the askers it stops, those that go on with the session left recorded
    ["an outage", new ServiceError(503, "UNAVAILABLE"), ["sign-out", "release", "revoke", "switch", "shutdown"], []],
    ["a refusal for good", new ServiceError(409, "SESSION_OPEN_CONFLICT"), ["switch", "shutdown"], ["sign-out", "release", "revoke"]],
    ["a locked keyring", "credential_store_unavailable", ["sign-out", "release", "revoke", "switch", "shutdown"], []],
  ];
  for (const [what, failure, stops, goesOn] of rows) {
    for (const asker of stops) assert.equal(unclosedSessionStops(asker, failure), true, `${what} stops ${asker}`);
    for (const asker of goesOn) assert.equal(unclosedSessionStops(asker, failure), false, `${what} lets ${asker} go on`);
  }
});

test("the time a result is kept until is the deadline in local time, never earlier", () => {
  const zone = process.env.TZ;
  try {
    const rows: [string, string, string, string][] = [
      ["rounded up to the minute", "UTC", "2026-12-15T14:04:30.000Z", "14:05 on 2026-12-15"],
      ["a whole minute stays", "UTC", "2026-12-15T14:05:00.000Z", "14:05 on 2026-12-15"],
      ["the next day", "UTC", "2026-12-15T23:59:01.000Z", "00:00 on 2026-12-16"],
      ["in the window's time zone", "Europe/Malta", "2026-12-15T14:04:30.000Z", "15:05 on 2026-12-15"],
    ];
    for (const [name, tz, at, text] of rows) {
      process.env.TZ = tz;
      assert.equal(keptUntilTime(Date.parse(at)), text, name);
    }
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});

test("each kept text says only what is true of its record: the service reached or not, before or past the deadline", () => {
  const deadline = Date.UTC(2026, 11, 15, 14, 4, 30);
  const zone = process.env.TZ;
  process.env.TZ = "UTC";
  try {
    const before = deadline - 1;
    // What kept the record: the service's answer (pending with nothing sent, or a
    // refusal for good), its absence (an outage), or a step on this computer.
    const answer = { until: deadline, by: "answer" } as const;
    const unreached = { until: deadline, by: "unreached" } as const;
    const notNow = { until: deadline, by: "not now" } as const;
    const KEPT = "The result of a claimed research turn is kept on this computer";
    const UNTIL = `${KEPT} until 14:05 on 2026-12-15`;
    const PAST_UNREACHED = `${KEPT} until the service can be reached (its time for delivery has passed)`;
    const PAST_REACHED = `${KEPT} past its time for delivery`;
    const FIRST = "and is delivered under its own research session first: connect again to deliver it";
    const rows: [string, string, string][] = [
      ["sign-out", keptDeliveryText(answer, before), `Signed out. ${UNTIL}, with its research session: connecting again delivers it.`],
      ["sign-out in an outage", keptDeliveryText(unreached, before), `Signed out. ${UNTIL}, with its research session: connecting again delivers it.`],
      ["sign-out, past, in an outage", keptDeliveryText(unreached, deadline), `Signed out. ${PAST_UNREACHED}, with its research session: connecting again delivers it or lets it go.`],
      // The service answered that it awaits the result: it was reached.
      ["sign-out, past, the service awaiting it", keptDeliveryText(answer, deadline), `Signed out. ${PAST_REACHED}, with its research session: connecting again delivers it or lets it go.`],
      ["a removal, unknown deadline", keptWithSessionText({ until: null, by: "not now" }, before), `${KEPT}, with its research session: connecting again delivers it.`],
      ["a removal, past, the service awaiting it", keptWithSessionText(answer, deadline), `${PAST_REACHED}, with its research session: connecting again delivers it or lets it go.`],
      ["a removal, past, in an outage", keptWithSessionText(unreached, deadline), `${PAST_UNREACHED}, with its research session: connecting again delivers it or lets it go.`],
      // Only a refusal for good lets it go once its time has passed; an outage keeps it.
      ["Connect, refused", keptAtConnectText(answer, before), `${UNTIL}: connect again to deliver it. After that time it is let go.`],
      ["Connect in an outage", keptAtConnectText(unreached, before), `${UNTIL}: connect again to deliver it.`],
      ["Connect, the keyring locked", keptAtConnectText(notNow, before), `${UNTIL}: connect again to deliver it.`],
      ["Connect, past, in an outage", keptAtConnectText(unreached, deadline), `${PAST_UNREACHED}: connect again to deliver it or let it go.`],
      ["Connect, past, the keyring locked", keptAtConnectText(notNow, deadline), `${PAST_REACHED}: connect again to deliver it or let it go.`],
      ["a Connect that changes the connection, refused", keptAtSwitchText(answer, before), `${UNTIL} ${FIRST}. After that time it is let go, and connecting goes ahead.`],
      ["a Connect that changes the connection, in an outage", keptAtSwitchText(unreached, before), `${UNTIL} ${FIRST}.`],
      ["a Connect that changes the connection, past, in an outage", keptAtSwitchText(unreached, deadline), `${PAST_UNREACHED} ${FIRST} or let it go.`],
      ["a Connect that changes the connection, past, the keyring locked", keptAtSwitchText(notNow, deadline), `${PAST_REACHED} ${FIRST} or let it go.`],
      ["a Connect that changes the connection, unknown deadline", keptAtSwitchText({ until: null, by: "not now" }, before), `${KEPT} ${FIRST}.`],
      ["a Connect a stop ended", stoppedConnectText(unreached, before), `Connecting was stopped. ${UNTIL}, with its research session: connecting again delivers it.`],
      [
        "a Connect a stop ended, past",
        stoppedConnectText(unreached, deadline),
        `Connecting was stopped. ${PAST_UNREACHED}, with its research session: connecting again delivers it or lets it go.`,
      ],
      // A pending delivery lets a revoke through once its time has passed; an outage does not.
      ["a revoke, the service awaiting it", keptAtRevokeText(answer, before), `${UNTIL}; this device can be revoked once it is delivered or that time has passed.`],
      [
        "a revoke in an outage",
        keptAtRevokeText(unreached, before),
        `${UNTIL}; this device can be revoked once it is delivered, or once that time has passed and the service can be reached.`,
      ],
      ["a revoke, the keyring locked", keptAtRevokeText(notNow, before), `${UNTIL}; this device can be revoked once it is delivered.`],
      ["a revoke, past, in an outage", keptAtRevokeText(unreached, deadline), `${PAST_UNREACHED}; this device can be revoked once the service can be reached.`],
      ["a revoke, past, the keyring locked", keptAtRevokeText(notNow, deadline), `${PAST_REACHED}; this device can be revoked once it is delivered or let go.`],
    ];
    for (const [name, text, expected] of rows) {
      assert.equal(text, expected, name);
      // A Connect's refusal is shown through the error display, which cuts at 240 characters.
      if (name.startsWith("a Connect")) assert.ok(text.length <= 240, `${name}: ${text.length} characters`);
    }
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});

test("what kept a record: the service's answer, its absence, or a step on this computer", () => {
  const rows: [string, unknown, KeptBy][] = [
    ["the service awaits the result, nothing sent", new ConnectorError("connector_delivery_pending"), "answer"],
    ["a refusal for good", new ServiceError(409, "TURN_ATTEMPT_CONFLICT"), "answer"],
    ["a turn that fails its checks", new ConnectorError("connector_turn_session_binding_mismatch"), "answer"],
    ["an outage", new ServiceError(503, "SERVICE_UNAVAILABLE"), "unreached"],
    ["no connection", new ServiceError(0, "TRANSPORT_UNAVAILABLE"), "unreached"],
    ["a rate limit", new ServiceError(429, "SLOW_DOWN"), "unreached"],
    ["a stop that ended the tries in an outage", new ReportLeftToRecord(new ServiceError(503, "SERVICE_UNAVAILABLE")), "unreached"],
    ["a stop that ended the tries without a sign-in session", new ReportLeftToRecord(new Error("AUTH_SESSION_UNAVAILABLE")), "not now"],
    ["a locked keyring", "credential_store_unavailable", "not now"],
    ["a busy runtime", "connector_runtime_busy", "not now"],
  ];
  for (const [name, reason, by] of rows) assert.equal(keptBy(reason), by, name);
});

