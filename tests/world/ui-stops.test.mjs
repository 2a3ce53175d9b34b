// Stops in every order, in the real window against the fakes: a close or a sign-out
// asked for while the question's case creation is answered late, or during an
// activation that resumes the stored case, ends the program or reaches the sign-in
// screen at once; an answer that comes after the user signed out or revoked the device
// changes nothing; a shutdown the service refuses after the workers stopped leaves the
// user on the connector screen with the research said to be interrupted, and no case
// poll after it. The time from each close or sign-out request to its end is printed.
// A revoke the user declines during an activation after a restart, while the session
// open or the stored case's read is held, leaves the stored case shown and active; the
// time from the decline to the case on the screen is printed.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { connectWithApiKey, forgetStoredSession, pageState, settingsEntry, signInThroughForm, signOutThroughMenu, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const CASES = "/v3/vat-research-cases";
const SIGN_OUT_AGAIN = "sign out again";
const REVOKE_AGAIN = "revoke this device again";
const stoppedSessionText = (code, retry) =>
  `The local connector stopped, but the session could not be closed (${code}). Research is interrupted: connect again to continue and to finish any saved delivery, or ${retry}.`;
const figures = [];

function report(name, started) {
  const ms = Date.now() - started;
  figures.push(`${name}: ${(ms / 1000).toFixed(2)} s`);
  process.stdout.write(`# ${name}: ${(ms / 1000).toFixed(2)} s from the request\n`);
  return ms;
}

async function openWindow(label) {
  const root = mkdtempSync(path.join(os.tmpdir(), `norva-${label}-`));
  const win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label });
  return { root, win };
}

// From now on, every switch of the screen goes into window.__screens.
async function observeScreens(win) {
  await win.execute(`
    window.__screens = [];
    window.__screenObserver?.disconnect();
    window.__screenObserver = new MutationObserver(() => window.__screens.push(document.body.dataset.screen));
    window.__screenObserver.observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });`);
}

async function typeQuestion(win, text) {
  await win.waitForScreen("case-panel");
  await win.type("#question", text);
  await win.clickButton("Continue →", "#case-form");
}

const serviceLog = () => world.log("service");

// The first request of the service's log from index `from` that fits; with `answered`,
// once its answer has gone out.
function serviceRequest(method, fits, { from = 0, answered = false, timeoutMs = 30_000 } = {}) {
  return until(
    async () => (await serviceLog()).slice(from).find((e) => e.method === method && fits(e.path) && (!answered || e.answeredAt)),
    `${method} request${answered ? " answered" : ""}`,
    { timeoutMs },
  );
}

// Polls of one case (or of any case) in the service's log.
async function casePolls(caseId = "") {
  return (await serviceLog()).filter((e) => e.method === "GET" && e.path.startsWith(`${CASES}/${caseId}`)).length;
}

// Clicks the button until the service has the request it sends: a poll may redraw the
// view between finding the button and the click, which then lands on the old one.
async function clickUntilSent(win, label, fits, from) {
  for (let attempt = 0; ; attempt += 1) {
    await win.clickButton(label, "#case-result");
    try {
      return await serviceRequest("POST", fits, { from, timeoutMs: 5_000 });
    } catch (error) {
      if (attempt === 3) throw new Error(`${label}: ${error.message}; the page shows ${JSON.stringify(await win.execute(pageState))}`);
    }
  }
}

function caseOf(user) {
  return until(async () => (await world.cases()).find((c) => c.user === user.id)?.record, "the user's case");
}

// Signed in and connected, the user's question waits for the confirmation of its
// summary; gives the case id.
async function caseAwaitingConfirmation(win, user) {
  await signInThroughForm(win.desktop, user);
  await connectWithApiKey(win);
  await typeQuestion(win, QUESTION);
  const caseId = (await caseOf(user)).case_id;
  await world.caseUnderstanding(caseId, "Consultancy supplied B2B from Malta to Germany.");
  await win.waitForText("#case-result", "Confirm and start research");
  return caseId;
}

// Each group starts in a fresh world without a stored sign-in and, its window and
// folders gone, leaves one behind.
async function freshWorld() {
  await world.reset();
  await forgetStoredSession();
}

async function leave(win, root) {
  await win?.dispose();
  if (root) rmSync(root, { recursive: true, force: true });
  await freshWorld();
}

describe("a close or a sign-out ends promptly in every order", { skip }, () => {
  let root;
  let win;

  before(freshWorld);

  after(() => leave(win, root));

  it("a close while the question's case creation is answered late ends the program with code 0 within 10 s", { timeout: 180_000 }, async () => {
    const user = await accountOwner("Late Creation Close Ltd");
    ({ root, win } = await openWindow("stops-close-creation"));
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    // No turn is handed out: the workers run idle and the case stays in progress.
    await world.script("service", `POST ${CASES}`, { delayMs: 6_000, pass: true });
    const from = (await serviceLog()).length;
    await typeQuestion(win, QUESTION);
    await serviceRequest("POST", (p) => p === CASES, { from });

    const started = Date.now();
    await win.desktop.requestClose();
    assert.equal(await win.desktop.waitForExit(10_000), 0);
    assert.ok(report("close while the case creation is answered late", started) < 10_000);
    assert.equal(await casePolls(), 0, "never polled");
    await win.dispose();
    rmSync(root, { recursive: true, force: true });
    root = null;
    win = null;
  });

  it("a sign-out while the creation is answered late, then a sign-out and a close during activations that resume the stored case", { timeout: 300_000 }, async () => {
    await freshWorld();
    const user = await accountOwner("Late Creation Sign-out Ltd");
    ({ root, win } = await openWindow("stops-sign-out"));
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await world.script("service", `POST ${CASES}`, { delayMs: 6_000, pass: true });
    let from = (await serviceLog()).length;
    await typeQuestion(win, QUESTION);
    await serviceRequest("POST", (p) => p === CASES, { from });

    let started = Date.now();
    await settingsEntry(win.desktop, "sign-out-button");
    await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 10_000);
    assert.ok(report("sign-out while the case creation is answered late", started) < 10_000);
    const caseId = (await caseOf(user)).case_id;
    assert.equal(await casePolls(), 0, "the late case is not followed");

    // An activation held at the opening of its session, which would resume the stored case.
    const heldActivation = async (name) => {
      await signInThroughForm(win.desktop, user);
      await world.script("service", "POST /v1/execution-sessions", { hold: name, pass: true });
      from = (await serviceLog()).length;
      await connectWithApiKey(win);
      await serviceRequest("POST", (p) => p === "/v1/execution-sessions", { from });
    };
    await heldActivation("open-sign-out");
    started = Date.now();
    await settingsEntry(win.desktop, "sign-out-button");
    await world.release("service", "open-sign-out");
    await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 10_000);
    assert.ok(report("sign-out during an activation that resumes the stored case", started) < 10_000);
    assert.equal(await casePolls(caseId), 0, "the stored case is not resumed after the sign-out");

    // The late creation was kept as the user's active case: a plain activation resumes it.
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await win.waitForText("#case-result", "Understanding your question");
    await settingsEntry(win.desktop, "sign-out-button");
    await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 10_000);

    await heldActivation("open-close");
    started = Date.now();
    await win.desktop.requestClose();
    await world.release("service", "open-close");
    assert.equal(await win.desktop.waitForExit(10_000), 0);
    assert.ok(report("close during an activation that resumes the stored case", started) < 10_000);
  });
});

describe("a late answer changes nothing once the user has left", { skip }, () => {
  let root;
  let win;

  before(freshWorld);

  after(() => leave(win, root));

  const signOut = async (win) => {
    await settingsEntry(win.desktop, "sign-out-button");
    return waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 10_000);
  };
  const revoke = async (win) => {
    await win.execute("window.confirm = () => true;");
    await settingsEntry(win.desktop, "revoke-device-button");
    return waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · device revoked" }, 10_000);
  };

  // A late answer would switch the screen at once and its follow would poll 5 s later;
  // the first case watches the 30 s after the answer, the others 8 s.
  const scenarios = [
    {
      name: "confirm, then sign-out",
      watchMs: 30_000,
      action: "confirm",
      reach: async (win, caseId, sent) => {
        await world.caseUnderstanding(caseId, "Consultancy supplied B2B from Malta to Germany.");
        await sent("Confirm and start research");
      },
      leave: signOut,
    },
    {
      name: "reply, then sign-out",
      watchMs: 8_000,
      action: "messages",
      reach: async (win, caseId, sent) => {
        await world.caseQuestion(caseId, "Is the German customer registered for VAT?");
        await win.waitForText("#case-result", "Reply to NORVA to clarify your enquiry.");
        await win.type("#case-result textarea[name=max-owner-reply]", "Yes, it is registered in Germany.");
        await sent("Send reply");
      },
      leave: signOut,
    },
    {
      name: "cancel, then sign-out",
      watchMs: 8_000,
      action: "cancel",
      reach: (win, caseId, sent) => sent("Cancel this case"),
      leave: signOut,
    },
    {
      name: "cancel, then revoke",
      watchMs: 8_000,
      action: "cancel",
      reach: (win, caseId, sent) => sent("Cancel this case"),
      leave: revoke,
    },
  ];

  async function run(scenario, n) {
    const user = await accountOwner(`Late Answer ${n} Ltd`);
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await typeQuestion(win, `${QUESTION} (${scenario.name})`);
    await win.waitForText("#case-result", "Understanding your question");
    const caseId = (await caseOf(user)).case_id;
    const hold = `late-${n}`;
    await world.script("service", `POST ${CASES}/:case_id/${scenario.action}`, { hold, pass: true });
    const from = (await serviceLog()).length;
    const actionPath = (p) => p === `${CASES}/${caseId}/${scenario.action}`;
    await scenario.reach(win, caseId, (label) => clickUntilSent(win, label, actionPath, from));
    const left = await scenario.leave(win);

    await observeScreens(win);
    const polls = await casePolls(caseId);
    // The answer goes out as soon as the hold is released (a refusal of the ended
    // session, or the case as it now stands).
    await world.release("service", hold);
    await new Promise((resolve) => setTimeout(resolve, scenario.watchMs));
    const now = await waitForState(win.desktop, { screen: left.screen, status: left.status }, 1_000);
    assert.deepEqual(await win.execute("return window.__screens"), [], `${scenario.name}: no screen switch after the answer`);
    assert.equal(now.alert, left.alert, `${scenario.name}: nothing shown`);
    assert.equal(await casePolls(caseId), polls, `${scenario.name}: no follow`);
    if (left.screen === "sign-in-panel") {
      assert.equal(await win.execute(`return !document.getElementById("sign-in-form").closest("[hidden]")`), true, `${scenario.name}: the sign-in form`);
    }
  }

  it("confirm, reply and cancel held by the service, then a sign-out (and a revoke after a cancel): the screen stays after the answer", { timeout: 300_000 }, async () => {
    ({ root, win } = await openWindow("stops-late"));
    // In one window, one user after the other; the revoke goes last.
    for (const [n, scenario] of scenarios.entries()) await run(scenario, n);
  });
});

describe("a stop the service refuses leaves a way on", { skip }, () => {
  let root;
  let win;

  before(freshWorld);

  after(async () => {
    await leave(win, root);
    if (figures.length) process.stdout.write(`# close and sign-out figures:\n${figures.map((f) => `#   ${f}`).join("\n")}\n`);
  });

  const stoppedState = {
    screen: "connector-panel",
    status: "Signed in · connector stopped",
    alert: (text) => text.includes("Research is interrupted"),
  };

  async function assertWayOn(what) {
    assert.deepEqual(
      await win.execute(`return ["manage-connection-button", "sign-out-button"].map((id) => document.getElementById(id)).map((b) => [b.hidden, b.disabled])`),
      [
        [false, false],
        [false, false],
      ],
      `${what}: "Connection and model" and "Sign out" are usable`,
    );
    assert.equal(await win.execute(`return document.getElementById("connect-account-button").disabled`), false, what);
    assert.equal(await win.execute(`return document.getElementById("case-result").closest("[hidden]") !== null`), true, `${what}: no case screen`);
  }

  it("a session revoke answered 503 during a sign-out, then during a revoke; then a sign-out lets an unreadable delivery record go", { timeout: 240_000 }, async () => {
    const user = await accountOwner("Refused Stop Ltd");
    ({ root, win } = await openWindow("stops-refused"));
    const caseId = await caseAwaitingConfirmation(win, user);

    await world.script("service", "POST /v1/execution-sessions/:session_id/revoke", { status: 503, json: { error_code: "SCRIPTED_FAULT" } });
    await observeScreens(win);
    const started = Date.now();
    await settingsEntry(win.desktop, "sign-out-button");
    const stopped = await waitForState(win.desktop, stoppedState, 5_000);
    report("sign-out refused with 503 until the connector screen", started);
    // A failure that may pass keeps the user signed in, with the way to try again.
    assert.equal(stopped.alert, stoppedSessionText("503:SCRIPTED_FAULT", SIGN_OUT_AGAIN));
    assert.match(stopped.pill, /^OpenAI API · Disconnected/);
    await assertWayOn("after the 503");
    assert.deepEqual(await win.execute("return window.__screens"), ["connector-panel"]);

    // The way on: connecting again resumes the session and the case at its summary.
    await connectWithApiKey(win, { apiKey: null });
    await win.clickButton("Confirm and start research", "#case-result");
    await win.waitForText("#case-result", "Research and review in progress");

    // The session revoke fails again: a revoke, too, stops once the workers have
    // stopped, with the same ways on.
    await world.script("service", "POST /v1/execution-sessions/:session_id/revoke", { status: 503, json: { error_code: "SCRIPTED_FAULT" } });
    await observeScreens(win);
    await win.execute("window.confirm = () => true;");
    await settingsEntry(win.desktop, "revoke-device-button");
    const refused = await waitForState(win.desktop, stoppedState, 5_000);
    assert.equal(refused.alert, stoppedSessionText("503:SCRIPTED_FAULT", REVOKE_AGAIN));
    await assertWayOn("after the refused revoke");
    const polls = await casePolls(caseId);
    // A follow would poll 5 s after it started.
    await new Promise((resolve) => setTimeout(resolve, 7_000));
    assert.equal(await casePolls(caseId), polls, "no case poll after the refused revoke");
    assert.deepEqual(await win.execute("return window.__screens"), ["connector-panel"], "no screen switch");
    assert.equal((await waitForState(win.desktop, stoppedState, 1_000)).screen, "connector-panel");

    // A delivery record of the session that nothing can read (planted): the sign-out
    // lets it go, says so, and closes the session.
    await win.execute(`
      const key = Object.keys(localStorage).find((k) => { try { return !!JSON.parse(localStorage.getItem(k))?.activeSession; } catch { return false; } });
      const session = JSON.parse(localStorage.getItem(key)).activeSession.executionSessionId;
      localStorage.setItem(key + ":customer-delivery:" + session, "a record of this session");`);
    const out = await signOutThroughMenu(win.desktop);
    assert.equal(out.alert, "A saved research result could no longer be read on this computer and is no longer kept.");
    const stored = await win.desktop.inPage(`
      const inDatabase = await new Promise((resolve, reject) => {
        const open = indexedDB.open("norva-customer-delivery-v1");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const count = db.transaction("sealed-records", "readonly").objectStore("sealed-records").count();
          count.onsuccess = () => (db.close(), resolve(count.result));
          count.onerror = () => reject(count.error);
        };
      });
      return [inDatabase, Object.keys(localStorage).filter((k) => k.includes(":customer-delivery:")).length];`);
    assert.deepEqual(stored, [0, 0], "the record let go");
    const session = await win.execute(`return Object.keys(localStorage).some((k) => { try { return !!JSON.parse(localStorage.getItem(k))?.activeSession; } catch { return false; } });`);
    assert.equal(session, false, "the session closed");
  });
});

describe("a revoke declined during an activation gives the stored case back", { skip }, () => {
  let root;
  let win;
  const declines = [];

  before(freshWorld);

  after(async () => {
    await leave(win, root);
    if (declines.length) process.stdout.write(`# declined revoke figures:\n${declines.map((f) => `#   ${f}`).join("\n")}\n`);
  });

  // The revoke's question is declined, and the page notes when, and when the result
  // screen is shown first after it.
  const declineNextRevoke = (win) =>
    win.execute(`
      window.__asked = 0;
      window.__declinedAt = null;
      window.__caseShownAt = null;
      window.confirm = () => {
        window.__asked += 1;
        window.__declinedAt = Date.now();
        return false;
      };
      window.__caseObserver?.disconnect();
      window.__caseObserver = new MutationObserver(() => {
        if (window.__declinedAt !== null && window.__caseShownAt === null && document.body.dataset.screen === "case-result") window.__caseShownAt = Date.now();
      });
      window.__caseObserver.observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });`);

  // The case ids stored under the active-case keys of the page's local storage.
  const storedActiveCases = (win) =>
    win.execute(`return Object.keys(localStorage).filter((k) => k.endsWith(":agentic-memo-max-owner-v2:agentic-memo-max-owner-v2")).map((k) => localStorage.getItem(k));`);

  it("declined while the session open is held, then while the stored case is read: the case awaiting confirmation is shown within 30 s and stays the active case", { timeout: 300_000 }, async () => {
    const user = await accountOwner("Declined Revoke Ltd");
    root = mkdtempSync(path.join(os.tmpdir(), "norva-stops-declined-"));
    const open = () => JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: "stops-declined" });
    win = await open();
    const caseId = await caseAwaitingConfirmation(win, user);
    assert.deepEqual(await storedActiveCases(win), [caseId]);

    const held = [
      { name: "session open held", route: "POST /v1/execution-sessions", fits: (e) => e.method === "POST" && e.path === "/v1/execution-sessions" },
      { name: "case read held", route: `GET ${CASES}/:case_id`, fits: (e) => e.method === "GET" && e.path === `${CASES}/${caseId}` },
    ];
    for (const [n, row] of held.entries()) {
      // After a restart on the stored sign-in the user connects again.
      assert.equal(await win.requestClose(), 0, row.name);
      win = await open();
      await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in" });
      const hold = `declined-${n}`;
      await world.script("service", row.route, { hold, pass: true });
      const from = (await serviceLog()).length;
      await connectWithApiKey(win, { apiKey: null });
      await until(async () => (await serviceLog()).slice(from).some(row.fits), `the ${row.name}`);

      await declineNextRevoke(win);
      await settingsEntry(win.desktop, "revoke-device-button");
      await world.release("service", hold);
      await win.waitForText("#case-result", "Confirm and start research", { timeoutMs: 30_000 });
      const shown = await waitForState(win.desktop, { screen: "case-result", status: "Confirm your enquiry" }, 1_000);
      const page = await win.execute("return { asked: window.__asked, declinedAt: window.__declinedAt, shownAt: window.__caseShownAt };");
      assert.equal(page.asked, 1, `${row.name}: asked once`);
      assert.ok(page.declinedAt !== null && page.shownAt !== null, `${row.name}: ${JSON.stringify(page)}`);
      const ms = page.shownAt - page.declinedAt;
      declines.push(`${row.name}: ${(ms / 1000).toFixed(2)} s`);
      process.stdout.write(`# ${row.name}: the case shown ${(ms / 1000).toFixed(2)} s after the decline\n`);

      assert.match(shown.pill, /^OpenAI API · Connected/, row.name);
      assert.deepEqual(await storedActiveCases(win), [caseId], `${row.name}: still the active case`);
      const cases = (await world.cases()).filter((c) => c.user === user.id);
      assert.deepEqual(cases.map((c) => [c.record.case_id, c.record.intake.status]), [[caseId, "awaiting_user"]], `${row.name}: no other case`);
      assert.equal(await win.execute(`return document.getElementById("revoke-device-button").hidden`), false, `${row.name}: the device stays`);
    }
  });
});
