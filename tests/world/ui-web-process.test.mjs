// The engine that runs the page (the window's web process) ends under a signed-in user,
// killed as a graphics driver's fault or the kernel's out-of-memory killer would, in
// the real window against the fakes. The page that listened for the window's close is
// gone with it: a close at once ends the program with 0. Left alone, the window loads
// the page again, whose start-up asks the service as after a restart; research goes on,
// the reply that the dead page was delivering is delivered from its record without a
// second provider request, and the close reaches the new page. An engine that ends
// again within a minute of that load is not started a third time: the window stays and
// a close ends the program.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { describe } from "node:test";

import { inWorld, world } from "./control.mjs";
import { queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { until } from "./journey-window.mjs";
import { oneUserWindow, openSession, researchResumed, rowsInTurn } from "./research-steps.mjs";
import { closeThroughWindow, connectWithApiKey, pageState, signInThroughForm } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const COMPLETE = "POST /v3/model-turns/:task_id/complete";
// What the program says on standard error when it loads the page again, and when it
// does not.
const RELOADED = "the page is loaded again";
const NOT_RELOADED = "it is not loaded again";
// What the page's start-up asks the service for a signed-in user.
const STARTUP_REQUESTS = ["GET /v1/account/configuration", "GET /v1/account/status"];

// The page's state once it answers again and shows what `wanted` says: while the page
// is gone or loading, the driver's requests fail or wait.
async function pageBack(win, wanted, what) {
  return until(
    async () => {
      try {
        const now = await win.session.call("POST", "/execute/sync", { script: pageState, args: [] }, 5_000);
        return Object.entries(wanted).every(([k, v]) => now?.[k] === v) ? now : null;
      } catch {
        return null;
      }
    },
    what,
    { timeoutMs: 30_000, everyMs: 100 },
  );
}

// The service requests since `from` (ms), as "METHOD /path".
async function serviceRequestsSince(from) {
  return (await world.log("service")).filter((e) => e.at >= from && e.method !== "OPTIONS").map((e) => `${e.method} ${e.path}`);
}

const timesSaid = (win, text) => win.desktop.log().split(text).length - 1;

describe("the page's engine ends under the window", { skip, timeout: 600_000 }, () => {
  const w = oneUserWindow({ label: "web-process", organization: "Web Process Ltd", question: QUESTION });
  // Each row goes on with the stored sign-in the one before left.
  const row = rowsInTurn({ timeout: 240_000 });

  row("a close right after the engine ends ends the program with 0", async () => {
    await w.open();
    await signInThroughForm(w.win.desktop, w.user);
    // The page listens for the close: the window's close goes to it while it lives.
    await w.win.killWebProcess();
    // The close comes once the program has seen the engine end, as a user's does.
    await w.win.driverLostPage();
    await w.win.desktop.requestClose();
    assert.equal(await w.win.desktop.waitForExit(10_000), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("the page comes back as after a restart; research goes on and nothing is sent twice", async () => {
    await w.connected();
    // A research turn whose reply is on its way to the service, held there, when the
    // engine ends.
    const session = await openSession(w.user.id);
    await world.script("service", COMPLETE, { hold: "dead-page-delivery", status: 503, json: { error_code: "held_by_the_test" } });
    const marker = crypto.randomUUID();
    const binding = sessionBinding({ userId: w.user.id, ...session });
    const { taskId } = await queueResearchTurn(binding, crypto.randomUUID(), crypto.randomUUID(), `${QUESTION} [${marker}]`);
    await until(
      async () => (await world.log("service")).some((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/complete`),
      "the turn's reply on its way to the service",
    );
    const providerCalls = async () =>
      (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses" && e.body?.includes(`[${marker}]`)).length;
    assert.equal(await providerCalls(), 1, "the provider asked once");

    const killedAt = Date.now();
    await w.win.killWebProcess();
    await w.win.reattach();
    const back = await pageBack(w.win, { startup: "done", screen: "connector-panel" }, "the page loaded again");
    assert.equal(back.status, "Signed in");
    const asked = await serviceRequestsSince(killedAt);
    for (const request of STARTUP_REQUESTS) assert.ok(asked.includes(request), `the start-up asked ${request}: ${asked.join(", ")}`);
    assert.equal(timesSaid(w.win, RELOADED), 1, w.win.desktop.log());
    await w.win.shot("page-loaded-again");
    // The request the dead page left waiting is answered into the void.
    await world.release("service", "dead-page-delivery");

    // Connect with the stored key: the reply is delivered from its record.
    await connectWithApiKey(w.win, { apiKey: null });
    await researchResumed(w.win, w.user.id, "Connect after the page came back");
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the turn's reply delivered");
    // The dead page's completion (held, then answered into the void) and the new
    // page's, from the record.
    const completions = (await world.log("service")).filter((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/complete`);
    assert.deepEqual(completions.map((e) => e.status), [503, 200]);
    assert.equal(await providerCalls(), 1, "no second provider request");

    // The new page takes the close as a page does: it shuts research down, then ends
    // the program.
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.dispose();
    w.win = null;
  });

  row("an engine that ends again within a minute of the new load is not started again; a close ends the program", async () => {
    await w.open();
    await w.win.killWebProcess();
    await w.win.reattach();
    await pageBack(w.win, { startup: "done", screen: "connector-panel" }, "the page loaded again");
    const secondAt = Date.now();
    await w.win.killWebProcess();
    await w.win.driverLostPage();
    await until(() => timesSaid(w.win, NOT_RELOADED) === 1, "the program to give the page up", { timeoutMs: 10_000, everyMs: 50 });
    assert.equal(timesSaid(w.win, RELOADED), 1, w.win.desktop.log());
    assert.deepEqual(w.win.webProcessPids(), [], "no third web process");
    await w.win.desktop.requestClose();
    assert.equal(await w.win.desktop.waitForExit(10_000), 0);
    const asked = await serviceRequestsSince(secondAt);
    for (const request of STARTUP_REQUESTS) assert.ok(!asked.includes(request), `no third start-up: ${asked.join(", ")}`);
    await w.win.dispose();
    w.win = null;
  });
});
