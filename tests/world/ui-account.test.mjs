// The owner's account panel in the real window against the fake service: the
// organisation name, an invitation, and the data export that the program writes into
// the Documents folder. The panel sits on the question screen, which only the connect
// flow opens; until then its forms and buttons are used from the page itself.
import assert from "node:assert/strict";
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
