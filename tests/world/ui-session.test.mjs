// Signing out and closing the window in the real window: the user's own sign-out never
// reads "Session expired", a session that ends without the user does; a close request while one is being handled changes
// nothing, a refused close leaves the window open, and the close path ends the program
// with exit code 0.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { fillAndSubmit, forgetStoredSession, settingsEntry, signInThroughForm, waitForState } from "./ui-steps.mjs";
import { openDesktopWindow } from "./window.mjs";

const CLOSING_TEXT = "NORVA is finishing any active model task before closing.";

describe("sign-out and close in the desktop window", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let owner;
  let desktop;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    owner = await accountOwner("Close Path Ltd");
    desktop = await openDesktopWindow();
  });

  after(async () => {
    await desktop?.close();
    await forgetStoredSession();
  });

  it("the user's own sign-out reads Not connected and never Session expired", async () => {
    await signInThroughForm(desktop, owner);
    await desktop.session.execute(`
      const status = document.getElementById("connection-status");
      window.__statuses = [];
      new MutationObserver(() => window.__statuses.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });`);
    await settingsEntry(desktop, "sign-out-button");
    await waitForState(desktop, { screen: "sign-in-panel", status: "Not connected" });
    // The auth client's signed-out notice of this sign-out would be queued behind it; a
    // failing sign-in queued now settles only after anything queued before it.
    await fillAndSubmit(desktop, "sign-in-form", { email: owner.email, password: "not the password" });
    const now = await waitForState(desktop, { alert: "SIGN_IN_FAILED" });
    assert.equal(now.status, "Not connected");
    assert.deepEqual(await desktop.session.execute("return window.__statuses;"), ["Not connected"]);
    assert.deepEqual(
      await desktop.session.execute(`return ["sign-out-button", "revoke-device-button", "manage-connection-button"].map((id) => document.getElementById(id).hidden);`),
      [true, true, true],
    );
    const logout = (await world.log("auth")).filter((e) => e.method === "POST" && e.path === "/auth/v1/logout");
    assert.deepEqual(logout.map((e) => e.query), ["?scope=local"]);
  });

  it("a session that ends without the user reads Session expired, with the sign-in screen and its notice", async () => {
    await signInThroughForm(desktop, owner);
    // The stored session runs out and its refresh token is no longer known: the auth
    // client ends the session itself, as it does when the service forgot it.
    const stored = await desktop.invoke("credential_get", { name: "supabase-auth:norva-auth-session" });
    assert.equal(stored.ok, true);
    const session = JSON.parse(stored.value);
    session.expires_at = Math.floor(Date.now() / 1000) - 10;
    assert.deepEqual(await desktop.invoke("credential_set", { name: "supabase-auth:norva-auth-session", value: JSON.stringify(session) }), {
      ok: true,
      value: null,
    });
    await world.script("auth", "POST /auth/v1/token", {
      status: 400,
      json: { code: 400, error_code: "refresh_token_not_found", msg: "refresh_token_not_found" },
    });
    // The client looks at its session when the window becomes visible (and on its own
    // timer every 30 seconds).
    await desktop.session.execute(`window.dispatchEvent(new Event("visibilitychange"));`);
    const now = await waitForState(desktop, { status: "Session expired" }, 90_000);
    assert.deepEqual(
      { screen: now.screen, alert: now.alert, tone: now.tone },
      { screen: "sign-in-panel", alert: "Your NORVA session ended. Sign in again to continue safely.", tone: "info" },
    );
    assert.equal(await desktop.session.execute(`return document.getElementById("sign-out-button").hidden;`), true);
  });

  it("ignores a second close request while the first is handled; after a refused close the next one exits with code 0", async () => {
    await signInThroughForm(desktop, owner);
    // The page's bridge as the page sees it: every command is recorded, the first
    // runtime close waits for the test, and the first application close is refused
    // (as the program refuses it when it cannot clean up). Close events are counted as
    // the page reads them.
    const hooked = await desktop.session.execute(`
      window.__sent = [];
      window.__closeEvents = 0;
      let releaseRuntime;
      const runtimeHeld = new Promise((resolve) => (releaseRuntime = resolve));
      window.__releaseRuntime = () => releaseRuntime();
      let refusals = 1;
      const handler = window.webkit.messageHandlers.norva;
      const post = handler.postMessage.bind(handler);
      const hook = async (message) => {
        const cmd = typeof message === "string" ? JSON.parse(message).cmd : message.cmd;
        window.__sent.push(cmd);
        if (cmd === "close_customer_runtime" && window.__sent.filter((c) => c === cmd).length === 1) await runtimeHeld;
        if (cmd === "close_interactive_app" && refusals > 0) {
          refusals -= 1;
          return JSON.stringify({ ok: false, error: "close_refused_in_test" });
        }
        return post(message);
      };
      handler.postMessage = hook;
      const parse = JSON.parse;
      JSON.parse = function (text, ...rest) {
        if (typeof text === "string" && text.includes('"norva://close-requested"')) window.__closeEvents += 1;
        return parse.call(this, text, ...rest);
      };
      return handler.postMessage === hook;`);
    assert.equal(hooked, true, "the page's bridge could not be observed");
    const closeCommands = async () =>
      (await desktop.session.execute("return window.__sent;")).filter((c) => c === "close_customer_runtime" || c === "close_interactive_app");

    await desktop.requestClose();
    await waitForState(desktop, { alert: CLOSING_TEXT });
    await desktop.session.waitFor("return window.__sent.includes('close_customer_runtime')");
    await desktop.requestClose();
    await desktop.session.waitFor("return window.__closeEvents === 2");
    await desktop.session.execute("window.__releaseRuntime();");

    const refused = await waitForState(desktop, { alert: "close_refused_in_test" });
    assert.equal(refused.tone, "error");
    assert.deepEqual(await closeCommands(), ["close_customer_runtime", "close_interactive_app"]);
    assert.equal(desktop.exitCode(), null, "the window stays open after a refused close");

    // A new request starts the shutdown again, now through to the program's own exit.
    await desktop.requestClose();
    assert.equal(await desktop.waitForExit(), 0);
  });
});
