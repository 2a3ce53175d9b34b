// Steps of the window tests that follow one user's research through the fake service:
// being connected with the case on the screen, the session the service holds open, and
// research going on after a Connect.
import { world } from "./control.mjs";
import { until } from "./journey-window.mjs";
import { connectWithApiKey, signInThroughForm, waitForState } from "./ui-steps.mjs";

// The user's device and execution session that the service holds open, newest last.
export async function openSession(userId) {
  return until(async () => {
    const state = await world.serviceState();
    const device = state.devices.filter((d) => d.user === userId && !d.revoked).at(-1);
    const session = device && state.sessions.filter((s) => s.deviceId === device.device_id && !s.revoked).at(-1);
    return session ? { deviceId: device.device_id, executionSessionId: session.execution_session_id } : null;
  }, "the execution session the window opened");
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
