// A new user's way through the real window against the fake services: start the
// program, create an account in the sign-up form, see the account status and the
// owner's account and team panel, check for updates, sign out, sign in again, let a
// second user join the workspace by invitation through the account setup, and close
// the window through the window manager, all typed and clicked through WebDriver.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { after, before, describe, it } from "node:test";

import { inWorld, world } from "./control.mjs";
import { closeThroughWindow, fillAndSubmit, forgetStoredSession, settingsEntry, signInThroughForm, state, waitForState } from "./ui-steps.mjs";
import { openDesktopWindow } from "./window.mjs";
import { authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

// Which of these elements the page shows (no hidden attribute on them).
const shownOf = (ids) => `return Object.fromEntries(${JSON.stringify(ids)}.map((id) => [id, !document.getElementById(id).hidden]));`;

// The owner's token as the node side gets it, for what the window cannot reach yet.
async function tokenOf(email, password) {
  const res = await fetch(`${authUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: authAnonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  return (await res.json()).access_token;
}

describe("a new user's way through the desktop window", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  const owner = { email: `owner-${crypto.randomUUID()}@example.test`, password: `password-${crypto.randomUUID()}` };
  const organization = "Harbour Trading Ltd";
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

  it("creates an account in the sign-up form and lands signed in with the account's status", async () => {
    const start = await waitForState(desktop, { startup: "done" });
    assert.deepEqual([start.screen, start.status], ["sign-in-panel", "Not connected"]);
    assert.equal(await desktop.session.execute(`return document.getElementById("access-mode-label").textContent;`), "Sign in or create an account");
    assert.deepEqual(await desktop.session.execute(shownOf(["public-signup", "sign-up-form", "account-setup", "password-recovery"])), {
      "public-signup": true,
      "sign-up-form": true,
      "account-setup": false,
      "password-recovery": false,
    });

    await fillAndSubmit(desktop, "sign-up-form", {
      organizationName: organization,
      email: owner.email,
      password: owner.password,
      acceptedTerms: true,
      acceptedPrivacy: true,
    });
    const now = await waitForState(desktop, { screen: "connector-panel", status: "Signed in" });
    assert.equal(now.alert, "");
    assert.equal(await desktop.session.execute(`return document.getElementById("account-status").textContent;`), organization);
    await desktop.screenshot("ui-journey-signed-up");

    // The pending bootstrap went to the service under the current terms and is gone.
    const bootstraps = (await world.log("service")).filter((e) => e.method === "POST" && e.path === "/v1/account/bootstrap");
    assert.equal(bootstraps.length, 1);
    assert.deepEqual(JSON.parse(bootstraps[0].body), {
      organization_name: organization,
      accepted_terms: true,
      accepted_terms_version: "2026-01",
      accepted_privacy: true,
      accepted_privacy_version: "2026-01",
    });
    assert.deepEqual(
      await desktop.session.execute(`return Object.keys(localStorage).filter((k) => k.startsWith("norva-pending-account-bootstrap-v1"));`),
      [],
    );
  });

  it("has the owner's account and team panel filled", async () => {
    // The panel lives on the question screen, which the connect flow opens; what it
    // holds is loaded at sign-in.
    assert.deepEqual(
      await desktop.session.execute(
        shownOf([
          "account-management",
          "owner-account-controls",
          "owner-account-actions",
          "member-account-note",
          "account-invitation-form",
          "account-invitation-disabled-note",
          "request-subject-access-review-button",
          "first-success-guide",
          "sign-out-button",
        ]),
      ),
      {
        "account-management": true,
        "owner-account-controls": true,
        "owner-account-actions": true,
        "member-account-note": false,
        "account-invitation-form": true,
        "account-invitation-disabled-note": false,
        "request-subject-access-review-button": false,
        "first-success-guide": true,
        "sign-out-button": true,
      },
    );
    const panel = await desktop.session.execute(`return {
      // Each row: the e-mail in bold, then the role text.
      members: [...document.querySelectorAll("#account-member-list .member-row")].map((row) => {
        const email = row.querySelector("strong").textContent;
        return [email.includes("@"), row.textContent.slice(row.textContent.indexOf(email) + email.length)];
      }),
      organization: document.querySelector("#account-profile-form [name=organizationName]").value,
      lifecycle: document.getElementById("account-lifecycle-status").textContent,
      links: ["terms-link", "privacy-link", "deletion-policy-link", "support-link"].map((id) => document.getElementById(id).getAttribute("href")),
    };`);
    assert.deepEqual(panel.members, [[true, "Owner · You"]]);
    assert.deepEqual(panel.organization, organization);
    assert.equal(panel.lifecycle, "No account data or deletion request is currently recorded.");
    assert.deepEqual(panel.links, ["https://norva.test/terms", "https://norva.test/privacy", "https://norva.test/deletion", "https://norva.test/support"]);
  });

  it("checks for updates: this build has no update endpoint, so the check fails at once and the panel stays hidden", async () => {
    await settingsEntry(desktop, "check-desktop-update-button");
    const now = await waitForState(desktop, { alert: "desktop_update_check_failed" });
    assert.equal(now.tone, "error");
    assert.deepEqual(
      await desktop.session.waitFor(`
        const check = document.getElementById("check-desktop-update-button");
        return check.disabled ? null : [document.getElementById("desktop-update-panel").hidden, document.getElementById("install-desktop-update-button").hidden];`),
      [true, true],
    );
  });

  it("signs out and back in with the new password", async () => {
    await settingsEntry(desktop, "sign-out-button");
    await waitForState(desktop, { screen: "sign-in-panel", status: "Not connected" });
    assert.equal(await desktop.session.execute(`return document.getElementById("account-management").hidden;`), true);
    await signInThroughForm(desktop, owner);
    assert.equal(await desktop.session.execute(`return document.getElementById("account-status").textContent;`), organization);
    const bootstraps = (await world.log("service")).filter((e) => e.method === "POST" && e.path === "/v1/account/bootstrap");
    assert.equal(bootstraps.length, 1, "nothing pending is sent again");
  });

  it("lets an invited user join the workspace through the account setup", async () => {
    // The owner's invitation, made at the service (its form is on the question screen).
    const created = await fetch(`${serviceOrigin}/v1/account/member-invitations`, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${await tokenOf(owner.email, owner.password)}`,
        "Content-Type": "application/json",
        "Idempotency-Key": `invite-${crypto.randomUUID()}`,
      },
      body: JSON.stringify({ email: "member@example.test" }),
    });
    assert.equal(created.status, 200);
    const invitationToken = await world.invitationToken((await created.json()).invitation.invitation_id);

    await settingsEntry(desktop, "sign-out-button");
    await waitForState(desktop, { screen: "sign-in-panel", status: "Not connected" });
    const member = { email: "member@example.test", password: `password-${crypto.randomUUID()}` };
    await world.addUser(member.email, member.password);
    // A user without an account: the service asks for the account setup, and a member
    // is not shown the owner's member list.
    await world.script("service", "GET /v1/account/status", { status: 401, json: { error_code: "AUTHENTICATION_REQUIRED" } });
    await world.script("service", "GET /v1/account/members", { status: 404, json: { error_code: "NOT_FOUND" } });

    await fillAndSubmit(desktop, "sign-in-form", member);
    const setup = await waitForState(desktop, { alert: "Confirm the current account details to finish setup." });
    assert.equal(setup.screen, "sign-in-panel");
    assert.equal(await desktop.session.execute(`return document.getElementById("access-mode-label").textContent;`), "Complete account setup");
    assert.deepEqual(await desktop.session.execute(shownOf(["account-setup", "account-invitation-accept-form", "sign-in-form", "public-signup"])), {
      "account-setup": true,
      "account-invitation-accept-form": true,
      "sign-in-form": false,
      "public-signup": false,
    });
    await desktop.screenshot("ui-journey-account-setup");

    await fillAndSubmit(desktop, "account-invitation-accept-form", { invitationToken, acceptedTerms: true, acceptedPrivacy: true });
    const joined = await waitForState(desktop, { alert: "You joined the invited NORVA workspace." });
    assert.deepEqual([joined.screen, joined.status], ["connector-panel", "Signed in"]);
    assert.equal(await desktop.session.execute(`return document.getElementById("account-status").textContent;`), organization);
    assert.deepEqual(await desktop.session.execute(shownOf(["account-management", "owner-account-controls", "owner-account-actions", "member-account-note"])), {
      "account-management": true,
      "owner-account-controls": false,
      "owner-account-actions": false,
      "member-account-note": true,
    });
  });

  it("closes the window through the program's own shutdown with exit code 0", async () => {
    const before = await state(desktop);
    assert.equal(before.status, "Signed in");
    assert.equal(await closeThroughWindow(desktop), 0);
  });
});
