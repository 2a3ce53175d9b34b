// The sign-in screen in the real window as the service's public account configuration
// shapes it at start-up (an unreadable one leaves sign-in working without a message),
// and the password recovery by e-mailed code through to a signed-in window.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { enabledAccountConfiguration } from "./fake-account.mjs";
import { closeThroughWindow, fillAndSubmit, forgetStoredSession, signInThroughForm, waitForState } from "./ui-steps.mjs";
import { openDesktopWindow } from "./window.mjs";
import { authAnonKey, authUrl } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";

const signInScreen = `
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    label: document.getElementById("access-mode-label").textContent,
    signIn: shown("sign-in-form"),
    recovery: shown("forgot-password-button"),
    publicSignup: shown("public-signup"),
    signupForm: shown("sign-up-form") && shown("public-signup"),
    browserLink: shown("browser-signup-link") ? document.getElementById("browser-signup-link").getAttribute("href") : null,
  };`;

describe("the sign-in screen by account configuration", { skip }, () => {
  const offers = { label: "Sign in or create an account", signIn: true, recovery: true, publicSignup: true };
  const signInOnly = { label: "Secure access", signIn: true, recovery: true, publicSignup: false, signupForm: false, browserLink: null };
  const rows = [
    ["enabled, with desktop sign-up", { configuration: enabledAccountConfiguration }, { ...offers, signupForm: true, browserLink: null }, true],
    [
      "enabled, with sign-up in the browser",
      { configuration: { ...enabledAccountConfiguration, desktop_signup_enabled: false, browser_signup_url: "https://norva.test/signup" } },
      { ...offers, signupForm: false, browserLink: "https://norva.test/signup" },
      true,
    ],
    [
      "enabled, without any sign-up",
      { configuration: { ...enabledAccountConfiguration, desktop_signup_enabled: false } },
      { ...offers, signupForm: false, browserLink: null },
      true,
    ],
    // Both ways of signing up at once break the configuration's rules: read as none.
    [
      "enabled, with both desktop and browser sign-up",
      { configuration: { ...enabledAccountConfiguration, browser_signup_url: "https://norva.test/signup" } },
      signInOnly,
      false,
    ],
    ["not enabled", { configuration: { ...enabledAccountConfiguration, enabled: false } }, signInOnly, false],
    ["unreadable", { answer: { status: 500, json: { error_code: "INTERNAL" } } }, signInOnly, false],
  ];

  before(forgetStoredSession);
  after(forgetStoredSession);

  for (const [name, { configuration, answer }, screen, accountPanel] of rows) {
    it(`${name}: the sign-in screen offers what it allows and sign-in works`, async () => {
      await world.reset();
      if (configuration) await world.setAccountConfiguration(configuration);
      if (answer) await world.script("service", "GET /v1/account/configuration", answer);
      const owner = await accountOwner();
      const desktop = await openDesktopWindow();
      try {
        const start = await waitForState(desktop, { startup: "done" });
        assert.deepEqual([start.screen, start.alert], ["sign-in-panel", ""], "no message at start-up");
        assert.deepEqual(await desktop.session.execute(signInScreen), screen);
        await signInThroughForm(desktop, owner);
        // The account panel is loaded only under an enabled configuration.
        assert.equal(await desktop.session.execute(`return !document.getElementById("account-management").hidden;`), accountPanel);
        assert.equal(await closeThroughWindow(desktop), 0);
      } finally {
        await desktop.close();
        await forgetStoredSession();
      }
    });
  }
});

describe("password recovery in the desktop window", { skip }, () => {
  let desktop;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    desktop = await openDesktopWindow();
  });

  after(async () => {
    await desktop?.close();
    await forgetStoredSession();
  });

  it("sends a recovery code, sets the new password with it and signs the user in", async () => {
    const owner = await accountOwner("Recovered Access Ltd");
    await waitForState(desktop, { startup: "done", screen: "sign-in-panel" });
    await desktop.session.click(await desktop.session.find("#forgot-password-button"));
    const shown = (ids) => desktop.session.execute(`return ${JSON.stringify(ids)}.map((id) => !document.getElementById(id).hidden);`);
    assert.deepEqual(await shown(["password-recovery", "password-recovery-request-form", "password-recovery-complete-form", "sign-in-form", "public-signup"]), [
      true,
      true,
      false,
      false,
      false,
    ]);
    assert.equal(await desktop.session.execute(`return document.getElementById("access-mode-label").textContent;`), "Recover account access");

    await fillAndSubmit(desktop, "password-recovery-request-form", { email: owner.email });
    await waitForState(desktop, { alert: "If an account exists for that address, a recovery code has been sent. Enter it below." });
    assert.deepEqual(await shown(["password-recovery-request-form", "password-recovery-complete-form"]), [false, true]);
    assert.equal(
      await desktop.session.execute(`return document.querySelector("#password-recovery-complete-form [name=email]").value;`),
      owner.email,
    );

    const password = `new-password-${crypto.randomUUID()}`;
    await fillAndSubmit(desktop, "password-recovery-complete-form", { token: await world.recoveryCode(owner.email), password });
    const now = await waitForState(desktop, { alert: "Your password was changed and your account is signed in." });
    assert.deepEqual([now.screen, now.status], ["connector-panel", "Signed in"]);
    assert.equal(await desktop.session.execute(`return document.getElementById("account-status").textContent;`), "Recovered Access Ltd");

    // The new password is the one the authentication service now takes.
    const res = await fetch(`${authUrl}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { apikey: authAnonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ email: owner.email, password }),
    });
    assert.equal(res.status, 200);
  });
});
