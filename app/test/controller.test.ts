import assert from "node:assert/strict";
import { test } from "node:test";
import { ServiceError } from "../src/api/errors";
import { ActionQueue } from "../src/controller/action-queue";
import { endFailedJourney, errorText, journeyErrorCode, KEYRING_UNAVAILABLE_TEXT } from "../src/controller/errors";
import { connectionSummary } from "../src/controller/status";
import { abortableWait } from "../src/controller/wait";
import { AUTH_CANCELLED_TEXT, AUTH_TIMEOUT_TEXT, showAlert, showError, type AlertTarget } from "../src/ui/alert";

// The alert line's parts as plain objects.
function fakeTarget() {
  const classes = new Set<string>();
  const attributes = new Map<string, string>();
  const target = {
    alert: {
      textContent: "" as string | null,
      dataset: {} as Record<string, string | undefined>,
      setAttribute: (name: string, value: string) => void attributes.set(name, value),
      classList: { add: (name: string) => void classes.add(name), remove: (name: string) => void classes.delete(name) },
    },
    confirmation: { hidden: false },
  } satisfies AlertTarget;
  return { target, classes, attributes };
}

const long = "x".repeat(300);
const alarm =
  "Security alarm: NORVA stopped the model turn because it attempted an unavailable action (connector_tool_action_rejected). No partial result was accepted and there is no Continue button.";

test("showError: text, tone, role, alarm and confirmation by failure", () => {
  const cases: { name: string; failure: unknown; text: string; tone: string; role: string; alarm: boolean; confirmationHidden: boolean }[] = [
    { name: "service error", failure: new ServiceError(409, "ACCOUNT_LEGAL_VERSION_STALE"), text: "409:ACCOUNT_LEGAL_VERSION_STALE", tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "native code", failure: "envelope_open_failed", text: "envelope_open_failed", tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    // The keyring's "cannot answer" is said in words, as a code or as an error's message.
    { name: "keyring unavailable", failure: "credential_store_unavailable", text: KEYRING_UNAVAILABLE_TEXT, tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "keyring unavailable, passed on", failure: new Error("credential_store_unavailable"), text: KEYRING_UNAVAILABLE_TEXT, tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "error cut to 240", failure: new Error(long), text: "x".repeat(240), tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "string cut to 240", failure: long, text: "x".repeat(240), tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "neither error nor string", failure: { code: 1 }, text: "The operation failed safely. Please retry.", tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "undefined", failure: undefined, text: "The operation failed safely. Please retry.", tone: "error", role: "alert", alarm: false, confirmationHidden: true },
    { name: "auth cancelled", failure: "connector_auth_cancelled", text: AUTH_CANCELLED_TEXT, tone: "info", role: "status", alarm: false, confirmationHidden: false },
    { name: "auth timeout", failure: new Error("connector_auth_timeout"), text: AUTH_TIMEOUT_TEXT, tone: "info", role: "status", alarm: false, confirmationHidden: false },
    { name: "tool action rejected", failure: "connector_tool_action_rejected", text: alarm, tone: "error", role: "alert", alarm: true, confirmationHidden: true },
  ];
  for (const c of cases) {
    const { target, classes, attributes } = fakeTarget();
    showError(target, c.failure);
    assert.equal(target.alert.textContent, c.text, c.name);
    assert.equal(target.alert.dataset.tone, c.tone, c.name);
    assert.equal(attributes.get("role"), c.role, c.name);
    assert.equal(classes.has("fire-alarm"), c.alarm, c.name);
    assert.equal(target.confirmation.hidden, c.confirmationHidden, c.name);
  }
});

test("an empty alert clears the security alarm; a later error text keeps the alarm's class", () => {
  const { target, classes } = fakeTarget();
  showError(target, "connector_tool_action_rejected");
  showError(target, "other_failure");
  assert.equal(classes.has("fire-alarm"), true);
  showAlert(target);
  assert.equal(classes.has("fire-alarm"), false);
  assert.equal(target.alert.textContent, "");
  assert.equal(target.alert.dataset.tone, "info");
});

test("errorText cuts by UTF-16 code units", () => {
  const text = "é".repeat(239) + "😀";
  assert.equal(errorText(new Error(text)).length, 240);
});

test("journeyErrorCode by failure", () => {
  const cases: [unknown, string][] = [
    [new ServiceError(503, "SERVICE_UNAVAILABLE"), "SERVICE_UNAVAILABLE"],
    [new Error("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"), "LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"],
    ["journey_argument_invalid", "journey_argument_invalid"],
    [new Error("configuration required"), "JOURNEY_FAILED"],
    [new Error("_leading_underscore"), "JOURNEY_FAILED"],
    [new Error("a".repeat(120)), "a".repeat(120)],
    [new Error("a".repeat(121)), "JOURNEY_FAILED"],
    [{ message: "NOT_AN_ERROR" }, "JOURNEY_FAILED"],
    [42, "JOURNEY_FAILED"],
  ];
  for (const [failure, code] of cases) assert.equal(journeyErrorCode(failure), code, String(failure));
});

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

test("the action queue runs one action at a time, in order, past failures", async () => {
  const queue = new ActionQueue();
  const log: string[] = [];
  const first = deferred();
  const a = queue.run(async () => {
    log.push("a start");
    await first.promise;
    log.push("a end");
    throw new Error("a failed");
  });
  const b = queue.run(() => {
    log.push("b");
    return "b result";
  });
  const c = queue.run(async () => {
    log.push("c");
    return 3;
  });
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(log, ["a start"], "nothing runs beside a running action");
  first.resolve();
  await assert.rejects(a, /a failed/);
  assert.equal(await b, "b result");
  assert.equal(await c, 3);
  assert.deepEqual(log, ["a start", "a end", "b", "c"]);
});

test("an action that throws at once still settles its run and frees the queue", async () => {
  const queue = new ActionQueue();
  await assert.rejects(
    queue.run(() => {
      throw new Error("sync");
    }),
    /sync/,
  );
  assert.equal(await queue.run(() => "next"), "next");
});

test("the action queue tells which action runs: one handle per action, none between them, also after a failure", async () => {
  const queue = new ActionQueue();
  const seen: (object | null)[] = [];
  const held = deferred();
  const first = queue.run(async () => {
    seen.push(queue.running);
    await held.promise;
    seen.push(queue.running);
    throw new Error("first failed");
  });
  const second = queue.run(() => {
    seen.push(queue.running);
    throw new Error("second throws at once");
  });
  assert.equal(queue.running, null, "nothing has started yet");
  await new Promise((resolve) => setTimeout(resolve, 5));
  held.resolve();
  await assert.rejects(first);
  await assert.rejects(second);
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.equal(queue.running, null, "none runs once both have settled");
  assert.ok(seen[0] !== null && seen[0] === seen[1], "one handle through the first action");
  assert.ok(seen[2] !== null && seen[2] !== seen[0], "another for the second");
});

test("the status pill's summary", () => {
  const cases: [string | null, string, boolean, boolean, string][] = [
    [null, "sol", false, false, "No AI account connected"],
    ["codex_subscription", "sol", false, true, "Codex subscription · Connected · Model: sol"],
    ["openai_api", "astra", true, false, "OpenAI API · Disconnected · Model: astra · Experimental / not NORVA-qualified"],
  ];
  for (const [kind, model, experimental, connected, text] of cases) assert.equal(connectionSummary(kind, model, experimental, connected), text);
});

test("a failed start-up ends a recorded journey in order, past failing steps", async () => {
  const cases: { name: string; failure: unknown; journey: boolean; failing: string[]; calls: string[] }[] = [
    { name: "no journey", failure: new Error("AUTH_SESSION_UNAVAILABLE"), journey: false, failing: [], calls: [] },
    {
      name: "journey refused",
      failure: new Error("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"),
      journey: true,
      failing: [],
      calls: ["record startup LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT", "cleanup", "close"],
    },
    {
      name: "malformed argument without the flag",
      failure: "journey_argument_invalid",
      journey: false,
      failing: ["record", "cleanup"],
      calls: ["record startup journey_argument_invalid", "cleanup", "close"],
    },
    {
      name: "service failure in a journey",
      failure: new ServiceError(0, "BACKEND_CONTRACT_INCOMPATIBLE"),
      journey: true,
      failing: ["close"],
      calls: ["record startup BACKEND_CONTRACT_INCOMPATIBLE", "cleanup", "close"],
    },
  ];
  for (const c of cases) {
    const calls: string[] = [];
    const step = (name: string, entry: string) => async () => {
      calls.push(entry);
      if (c.failing.includes(name)) throw new Error(`${name} failed`);
    };
    const ended = await endFailedJourney(c.failure, c.journey, {
      recordJourneyFailure: (stage, code) => step("record", `record ${stage} ${code}`)(),
      journeyCleanup: step("cleanup", "cleanup"),
      closeRecordedJourney: step("close", "close"),
    });
    assert.deepEqual(calls, c.calls, c.name);
    assert.equal(ended, c.calls.length > 0, c.name);
  }
});

test("a follow's wait ends at once when its signal aborts", async () => {
  const cases: { name: string; abortAfterMs: number | null; preAborted: boolean; result: boolean }[] = [
    { name: "runs out", abortAfterMs: null, preAborted: false, result: true },
    { name: "aborted while waiting", abortAfterMs: 5, preAborted: false, result: false },
    { name: "aborted before", abortAfterMs: null, preAborted: true, result: false },
  ];
  for (const c of cases) {
    const controller = new AbortController();
    if (c.preAborted) controller.abort();
    const waitMs = c.result ? 10 : 60_000;
    if (c.abortAfterMs !== null) setTimeout(() => controller.abort(), c.abortAfterMs);
    // A wait that ignored its signal would run out and report true.
    assert.equal(await abortableWait(waitMs, controller.signal), c.result, c.name);
  }
});
