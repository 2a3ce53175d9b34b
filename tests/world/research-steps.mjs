// Steps of the window tests that follow one user's research through the fake service:
// one user's window for the rows of a file, being connected with the case on the screen,
// the session the service holds open, and research going on after a Connect.
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, it } from "node:test";

import { accountOwner, world } from "./control.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { connectWithApiKey, forgetStoredSession, signInThroughForm, waitForState } from "./ui-steps.mjs";

// One user and one window for the rows of a file, which run one after another inside a
// `describe`: the world is reset and the stored sign-in forgotten around them, and the
// window's folders go with them. `connected()` brings the user back to the case on the
// screen, opening the window when none is open (the question is asked the first time);
// `open()` starts the window again after a row has closed it. `win`, `user` and `root`
// are read when a row runs.
export function oneUserWindow({ label, organization, question }) {
  const rows = { win: null, user: null, root: null };
  const shots = { count: 0 };
  let asked = false;
  // `startup`: how the page's start-up must end ("done" unless told "failed").
  rows.open = async ({ startup } = {}) => {
    rows.win = await JourneyWindow.open({ dataHome: path.join(rows.root, "data"), home: rows.root, shots, label, startup });
    return rows.win;
  };
  rows.connected = async () => {
    if (!rows.win) await rows.open();
    await connectedToCase(rows.win, rows.user, asked ? null : question);
    asked = true;
  };
  before(async () => {
    await world.reset();
    await forgetStoredSession();
    rows.root = mkdtempSync(path.join(os.tmpdir(), `norva-${label}-`));
    rows.user = await accountOwner(organization);
  });
  after(async () => {
    await rows.win?.dispose();
    await world.reset();
    await forgetStoredSession();
    if (rows.root) rmSync(rows.root, { recursive: true, force: true });
  });
  return rows;
}

// The user's device and execution session that the service holds open, newest last.
export async function openSession(userId) {
  return until(async () => {
    const state = await world.serviceState();
    const device = state.devices.filter((d) => d.user === userId && !d.revoked).at(-1);
    const session = device && state.sessions.filter((s) => s.deviceId === device.device_id && !s.revoked).at(-1);
    return session ? { deviceId: device.device_id, executionSessionId: session.execution_session_id } : null;
  }, "the execution session the window opened");
}

// The rows of a file that each go on from where the one before left the window: one
// test each, in the order given, skipped once one has failed (naming it); each prints
// how long it took.
export function rowsInTurn({ timeout }) {
  let broken = null;
  return (name, body) =>
    it(name, { timeout }, async (t) => {
      if (broken) return t.skip(`it goes on from "${broken}", which failed`);
      broken = name;
      const started = Date.now();
      await body();
      broken = null;
      process.stdout.write(`# ${name}: ${((Date.now() - started) / 1000).toFixed(1)} s\n`);
    });
}

// Signed in and connected, the user's case on the screen: `question` (with the API key
// typed) the first time; without it, connecting with the stored key resumes the case.
export async function connectedToCase(win, user, question = null) {
  const now = await waitForState(win.desktop, { startup: "done" });
  if (now.screen === "case-result" && now.pill.includes("Connected")) return;
  if (now.screen === "sign-in-panel") await signInThroughForm(win.desktop, user);
  await connectWithApiKey(win, { apiKey: question === null ? null : "sk-world-test-key" });
  if (question !== null) {
    await win.waitForScreen("case-panel");
    await win.type("#question", question);
    await win.clickButton("Continue →", "#case-form");
  }
  await win.waitForText("#case-result", "Understanding your question");
}

// Research goes on: the case on the screen and a claim of the session now open.
export async function researchResumed(win, userId, what) {
  const from = (await world.log("service")).length;
  await win.waitForText("#case-result", "Understanding your question");
  const session = await openSession(userId);
  await until(
    async () =>
      (await world.log("service"))
        .slice(from)
        .find((e) => e.path === "/v3/model-turns/claim" && e.answeredAt && JSON.parse(e.body).execution_session_id === session.executionSessionId),
    `${what}: a claim of the session`,
  );
  return session;
}
