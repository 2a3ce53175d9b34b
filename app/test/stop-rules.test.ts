// The page's stop rules as one table: each stop (a close, a sign-out, the signed-out
// notice, a revoke, a release of a connection's credentials), and what the page does
// while it is pending, after it ended the session and after it was declined. Does the
// case follow of the session before the stop poll? Does a 401 to the user's token ask for a session refresh, and does the
// request wait for it (through the real service client, as the controller wires it)?
// What becomes of the enquiry of an activation that reached it meanwhile: opened, put
// off until the stops have settled, or dropped?
import "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { ServiceClient, type RefreshOutcome } from "../src/api/client";
import { contractChecksum } from "../src/contract";
import { StopRules, type PendingStop, type StopKind } from "../src/controller/stop-rules";

// What happens, in order. "enquiry": the activation (started before every stop) reaches
// its enquiry; "cut short": a stop ended the opening of that enquiry (the stored case's
// read) before anything was shown; "session ends": the stop's shutdown has begun (or a
// worker failure stopped the connector): the session ends and the workers stop;
// "settle": the oldest stop still pending has run, as the queue runs them in order.
type Step = `ask ${StopKind}` | "enquiry" | "cut short" | "session ends" | "settle";

// What follows once the steps have run.
interface Outcome {
  // The follow of the session from before the stops may poll.
  follows: boolean;
  // A 401 to the user's token asks for a refresh, and the request waits for it.
  refresh: { asked: boolean; waited: boolean };
  // The activation's enquiry: "open" (reached and opened), "put off", "opened" (by a
  // stop's settling) or "dropped"; none when the activation has not reached it.
  enquiry?: "open" | "put off" | "opened" | "dropped";
}

const ticks = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

// A 401 to the user's token under `stops`, to the request a sign-out's or a revoke's
// shutdown sends: whether it asked for a refresh, and whether the request still waited
// while the refresh (held here) had not settled.
async function tokenRefused(stops: StopRules): Promise<Outcome["refresh"]> {
  let asked = 0;
  let answer: ((outcome: RefreshOutcome) => void) | null = null;
  const shell = { accessToken: async () => "token-1", nextProofCounter: async () => 1, signWithDeviceKey: async () => "sig" };
  const refused = async () =>
    new Response(JSON.stringify({ error_code: "ACCESS_TOKEN_INVALID" }), {
      status: 401,
      headers: { "content-type": "application/json", "X-NORVA-Desktop-Contract-SHA256": contractChecksum },
    });
  const client = new ServiceClient("https://api.norva.test", shell, refused, {
    refresh: () => {
      asked += 1;
      return new Promise((resolve) => (answer = resolve));
    },
    onTokenRefused: () => stops.onTokenRefused(),
  });
  let settled = false;
  const request = client
    .request("POST", "/v1/execution-sessions/x/revoke", { body: {} })
    .catch(() => undefined)
    .finally(() => (settled = true));
  await ticks();
  const outcome = { asked: asked > 0, waited: !settled };
  (answer as ((outcome: RefreshOutcome) => void) | null)?.("undecided");
  await request;
  return outcome;
}

async function run(steps: Step[]): Promise<Outcome> {
  let running = true;
  const stops = new StopRules(() => running);
  // The session the follow and the activation belong to.
  const epoch = stops.sessionEpoch;
  const pending: PendingStop[] = [];
  let enquiry: Outcome["enquiry"];
  for (const step of steps) {
    if (step.startsWith("ask ")) pending.push(stops.stopAsked(step.slice(4) as StopKind));
    else if (step === "enquiry") enquiry = stops.enquiryReached(epoch);
    else if (step === "cut short") {
      stops.enquiryCutShort(epoch);
      enquiry = "put off";
    } else if (step === "session ends") {
      stops.sessionEnded();
      running = false;
    } else {
      const opened = pending.shift()!.settle();
      if (opened !== null) {
        assert.equal(opened, epoch);
        enquiry = "opened";
      }
    }
  }
  // Once no stop waits, a put-off enquiry that no settling opened was dropped.
  if (enquiry === "put off" && !stops.stopPending) enquiry = "dropped";
  const outcome: Outcome = { follows: stops.followMayPoll(epoch), refresh: await tokenRefused(stops) };
  if (enquiry !== undefined) outcome.enquiry = enquiry;
  return outcome;
}

const asksAndWaits = { asked: true, waited: true };
// While a stop is pending a 401 still asks, so that a session ended elsewhere ends here
// too (a sign-out or a revoke whose own request the service refused would otherwise
// end on the same refusal at every try), but the stop does not wait for the answer.
const asksWithoutWaiting = { asked: true, waited: false };

test("the stop rules: each stop while pending, after it ended the session and after it was declined", async () => {
  const rows: { name: string; steps: Step[]; outcome: Outcome }[] = [
    { name: "no stop", steps: ["enquiry"], outcome: { follows: true, refresh: asksAndWaits, enquiry: "open" } },
    {
      name: "the connector stopped after a worker failure",
      steps: ["session ends", "enquiry"],
      outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" },
    },
    ...(["close", "sign-out", "notice"] as const).flatMap((kind) => [
      {
        name: `a ${kind} pending`,
        steps: [`ask ${kind}`, "enquiry"] as Step[],
        outcome: { follows: false, refresh: asksWithoutWaiting, enquiry: "dropped" as const },
      },
      {
        name: `a ${kind} that ended the session`,
        steps: [`ask ${kind}`, "enquiry", "session ends", "settle"] as Step[],
        outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" as const },
      },
      {
        // Its shutdown failed after the workers stopped ("CUSTOMER_DELIVERY_PENDING", a
        // refused revoke of the execution session): the session has ended all the same.
        name: `a ${kind} refused`,
        steps: [`ask ${kind}`, "session ends", "settle"] as Step[],
        outcome: { follows: false, refresh: asksAndWaits },
      },
    ]),
    { name: "a revoke pending", steps: ["ask revoke", "enquiry"], outcome: { follows: false, refresh: asksWithoutWaiting, enquiry: "put off" } },
    {
      name: "a revoke accepted, which ended the session",
      steps: ["ask revoke", "enquiry", "session ends", "settle"],
      outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" },
    },
    { name: "a revoke declined", steps: ["ask revoke", "enquiry", "settle"], outcome: { follows: true, refresh: asksAndWaits, enquiry: "opened" } },
    {
      name: "a revoke declined that cut the enquiry's opening short",
      steps: ["enquiry", "ask revoke", "cut short", "settle"],
      outcome: { follows: true, refresh: asksAndWaits, enquiry: "opened" },
    },
    {
      name: "a revoke accepted that cut the enquiry's opening short",
      steps: ["enquiry", "ask revoke", "cut short", "session ends", "settle"],
      outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" },
    },
    // The removal of the stored API key or the Codex disconnect asks the user too, and
    // ends the session only where it removes the credentials of the connection in use.
    { name: "a release pending", steps: ["ask release", "enquiry"], outcome: { follows: false, refresh: asksWithoutWaiting, enquiry: "put off" } },
    {
      name: "a release of the connection in use, which ended the session",
      steps: ["ask release", "enquiry", "session ends", "settle"],
      outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" },
    },
    {
      name: "a release declined, or of another connection",
      steps: ["ask release", "enquiry", "settle"],
      outcome: { follows: true, refresh: asksAndWaits, enquiry: "opened" },
    },
    {
      name: "a revoke declined while a second revoke waits",
      steps: ["ask revoke", "enquiry", "ask revoke", "settle"],
      outcome: { follows: false, refresh: asksWithoutWaiting, enquiry: "put off" },
    },
    {
      name: "two revokes declined",
      steps: ["ask revoke", "enquiry", "ask revoke", "settle", "settle"],
      outcome: { follows: true, refresh: asksAndWaits, enquiry: "opened" },
    },
    {
      name: "a revoke declined while a sign-out waits behind it",
      steps: ["ask revoke", "enquiry", "ask sign-out", "settle"],
      outcome: { follows: false, refresh: asksWithoutWaiting, enquiry: "put off" },
    },
    {
      name: "a revoke declined, then the sign-out behind it",
      steps: ["ask revoke", "enquiry", "ask sign-out", "settle", "session ends", "settle"],
      outcome: { follows: false, refresh: asksAndWaits, enquiry: "dropped" },
    },
  ];
  for (const row of rows) assert.deepEqual(await run(row.steps), row.outcome, row.name);
});

test("a stop ends the follow at once; settling it twice counts once", () => {
  const stops = new StopRules(() => true);
  const { generation, signal } = stops.followStarts();
  const revoke = stops.stopAsked("revoke");
  assert.deepEqual([stops.followCurrent(generation), signal.aborted], [false, true]);
  const signOut = stops.stopAsked("sign-out");
  revoke.settle();
  revoke.settle();
  assert.equal(stops.stopPending, true, "the sign-out still waits");
  signOut.settle();
  assert.equal(stops.stopPending, false);
});
