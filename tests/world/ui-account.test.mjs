// The owner's account panel in the real window against the fake service: the
// organisation name, an invitation, and the data export that the program writes into
// the Documents folder. The panel sits on the question screen, which only the connect
// flow opens; until then its forms and buttons are used from the page itself.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { forgetStoredSession, signInThroughForm, waitForState } from "./ui-steps.mjs";
import { openDesktopWindow } from "./window.mjs";

// Fills a form of the panel and submits it as its submit button would.
const submitInPage = (formId, values) => `
  const form = document.getElementById(${JSON.stringify(formId)});
  for (const [name, value] of Object.entries(${JSON.stringify(values)})) form.elements[name].value = value;
  form.requestSubmit();`;

describe("the owner's account panel in the desktop window", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let documents;
  let userDirs;
  let desktop;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    // The export goes to the user's Documents folder: one of this test's own.
    documents = mkdtempSync(path.join(os.tmpdir(), "norva-documents-"));
    userDirs = path.join(process.env.XDG_CONFIG_HOME, "user-dirs.dirs");
    writeFileSync(userDirs, `XDG_DOCUMENTS_DIR="${documents}"\n`);
    const owner = await accountOwner("Panel Owner Ltd");
    desktop = await openDesktopWindow();
    await signInThroughForm(desktop, owner);
  });

  after(async () => {
    await desktop?.close();
    await forgetStoredSession();
    rmSync(userDirs, { force: true });
    rmSync(documents, { recursive: true, force: true });
  });

  it("renames the organisation and shows the new name in the status line and the form", async () => {
    await desktop.session.execute(submitInPage("account-profile-form", { organizationName: "Panel Owner Holdings Ltd" }));
    await waitForState(desktop, { alert: "Organization details updated." });
    assert.deepEqual(
      await desktop.session.execute(
        `return [document.getElementById("account-status").textContent, document.querySelector("#account-profile-form [name=organizationName]").value];`,
      ),
      ["Panel Owner Holdings Ltd", "Panel Owner Holdings Ltd"],
    );
  });

  it("queues an invitation once per address and lists it", async () => {
    const rows = [
      ["first", "Invitation queued for secure email delivery."],
      ["again", "An active invitation for that email already exists."],
    ];
    for (const [name, text] of rows) {
      await desktop.session.execute(`document.getElementById("alert").textContent = "";`);
      await desktop.session.execute(submitInPage("account-invitation-form", { email: "colleague@example.test" }));
      await waitForState(desktop, { alert: text });
      const list = await desktop.session.execute(`
        return [...document.querySelectorAll("#account-invitation-list .member-row")].map((row) => {
          const email = row.querySelector("strong").textContent;
          return [email, row.textContent.slice(row.textContent.indexOf(email) + email.length).replace(/ · expires .*/, "")];
        });`);
      assert.deepEqual(list, [["colleague@example.test", "pending · delivery sent"]], name);
    }
  });

  it("exports the account data through the program into the Documents folder", async () => {
    await desktop.session.execute(`document.getElementById("request-account-export-button").click();`);
    const prefix = "Your account data export was verified and saved to ";
    const { alert } = await waitForState(desktop, { alert: (text) => text.startsWith(prefix) });
    const file = alert.slice(prefix.length);
    assert.equal(path.dirname(file), path.join(documents, "NORVA"));
    const exported = JSON.parse(readFileSync(file, "utf8"));
    assert.deepEqual([exported.export_schema_version, exported.organization_name], ["account-portable-data-export-1.2", "Panel Owner Holdings Ltd"]);
    const summary = await desktop.session.execute(`return document.getElementById("account-lifecycle-status").textContent;`);
    assert.match(summary, /^Data export: ready \(.+\)$/);
  });
});

// Account times are what the window's date parser reads, not the contract's strict
// date-time: each form below is read by the engine as the instant given, and members,
// invitations and lifecycle requests holding it are accepted at sign-in and after an
// organisation update, their dates shown in the page's local date format.
const pad = (n) => String(n).padStart(2, "0");
const ACCOUNT_TIME_FORMS = [
  ["no seconds", (d) => `2026-11-${pad(d)}T10:00Z`, (d) => Date.UTC(2026, 10, d, 10)],
  ["six fractional digits", (d) => `2026-11-${pad(d)}T10:00:00.123456Z`, (d) => Date.UTC(2026, 10, d, 10, 0, 0, 123)],
  ["offset", (d) => `2026-11-${pad(d)}T10:00:00+02:00`, (d) => Date.UTC(2026, 10, d, 8)],
  ["no seconds, offset", (d) => `2026-11-${pad(d)}T10:00-05:00`, (d) => Date.UTC(2026, 10, d, 15)],
  ["six fractional digits, offset", (d) => `2026-11-${pad(d)}T10:00:00.654321+05:30`, (d) => Date.UTC(2026, 10, d, 4, 30, 0, 654)],
  ["a blank for the T", (d) => `2026-11-${pad(d)} 10:00:00Z`, (d) => Date.UTC(2026, 10, d, 10)],
];
const LIFECYCLE_TYPES = ["data_export", "account_deletion", "subject_access_review"];

function accountTimeRecords(forms) {
  const members = forms.map(([, at], i) => ({
    membership_id: crypto.randomUUID(),
    email: `member-${i}@times.test`,
    role: i === 0 ? "account_owner" : "account_member",
    status: i % 2 === 1 ? "revoked" : "active",
    activated_at: at(1),
    revoked_at: i % 2 === 1 ? at(2) : null,
    is_current_user: i === 0,
  }));
  const invitations = forms.map(([, at], i) => ({
    invitation_id: crypto.randomUUID(),
    email: `invited-${i}@times.test`,
    role: "account_member",
    invitation_status: "pending",
    delivery_status: "sent",
    expires_at: at(8),
    created_at: at(1),
    delivery_completed_at: at(1),
    resolved_at: null,
  }));
  const requests = forms.map(([, at], i) => ({
    request_id: crypto.randomUUID(),
    request_type: LIFECYCLE_TYPES[i % 3],
    status: i % 2 === 0 ? "pending" : "completed",
    requested_at: at(3),
    updated_at: at(4),
    resolved_at: i % 2 === 0 ? null : at(4),
    created: false,
  }));
  return { members, invitations, requests };
}

describe("account times in the forms the window's date parser reads", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let desktop;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
  });

  after(async () => {
    await desktop?.close();
    await forgetStoredSession();
  });

  it("reads each form as its instant, accepts the records holding it and shows their dates", async () => {
    const owner = await accountOwner("Account Times Ltd");
    // The panel is read at sign-in and again after the organisation update: the
    // lifecycle summary shows three requests, so each read gets three of the forms.
    const halves = [ACCOUNT_TIME_FORMS.slice(0, 3), ACCOUNT_TIME_FORMS.slice(3)];
    const reads = halves.map((forms) => accountTimeRecords(forms));
    await world.script("service", "GET /v1/account/members", ...reads.map(({ members }) => ({ json: { members } })));
    await world.script("service", "GET /v1/account/member-invitations", ...reads.map(({ invitations }) => ({ json: { invitations } })));
    await world.script("service", "GET /v1/account/lifecycle-requests", ...reads.map(({ requests }) => ({ json: { requests } })));
    await world.script("service", "PATCH /v1/account/profile", {
      json: { tenant_id: crypto.randomUUID(), organization_name: "Account Times Ltd", updated_at: ACCOUNT_TIME_FORMS[0][1](5) },
    });

    desktop = await openDesktopWindow();
    // The engine's own reading of every form.
    const parsed = await desktop.session.execute(`return arguments[0].map((text) => Date.parse(text));`, [ACCOUNT_TIME_FORMS.map(([, at]) => at(1))]);
    for (const [i, [name, , instant]] of ACCOUNT_TIME_FORMS.entries()) assert.equal(parsed[i], instant(1), name);

    const panel = `
      const localDate = (time) => new Date(time).toLocaleDateString();
      const rows = (id) => [...document.querySelectorAll("#" + id + " .member-row")].map((row) => {
        const email = row.querySelector("strong").textContent;
        return [email, row.querySelector("strong + div").textContent];
      });
      return {
        members: rows("account-member-list"),
        invitations: rows("account-invitation-list"),
        lifecycle: document.getElementById("account-lifecycle-status").textContent,
        dates: arguments[0].map(localDate),
      };`;
    const expectPanel = async (forms, name) => {
      const instants = forms.flatMap(([, , instant]) => [instant(8), instant(3)]);
      const shown = await desktop.session.execute(panel, [instants]);
      const date = (i, which) => shown.dates[i * 2 + which];
      assert.deepEqual(
        shown.members,
        forms.map((_, i) => [`member-${i}@times.test`, i === 0 ? "Owner · You" : i % 2 === 1 ? "revoked" : "Member"]),
        `${name}: members`,
      );
      assert.deepEqual(
        shown.invitations,
        forms.map((_, i) => [`invited-${i}@times.test`, `pending · delivery sent · expires ${date(i, 0)}`]),
        `${name}: invitations`,
      );
      const types = ["Data export", "Account deletion", "Additional-data review"];
      assert.equal(
        shown.lifecycle,
        forms.map((_, i) => `${types[i % 3]}: ${i % 2 === 0 ? "pending" : "completed"} (${date(i, 1)})`).join(" · "),
        `${name}: lifecycle requests`,
      );
    };

    await signInThroughForm(desktop, owner);
    await expectPanel(halves[0], halves[0].map(([name]) => name).join(", "));
    await desktop.session.execute(submitInPage("account-profile-form", { organizationName: "Account Times Ltd" }));
    await waitForState(desktop, { alert: "Organization details updated." });
    await expectPanel(halves[1], halves[1].map(([name]) => name).join(", "));
  });
});
