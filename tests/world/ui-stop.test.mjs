// Nobody gets stuck, in the real window against the fakes: a worker failure stops the
// connector at once whichever case follow runs (held by a question, by a resumed
// activation, or outside the queue after a reply), and no later poll draws over the
// connector screen; a close or a sign-out while the service holds a case poll goes
// through at once; the account setup can be left; a revoked device no longer reads as
// connected; nothing typed as a secret stays in the page; every link the page opens in
// a new window reaches the desktop's opener and nothing else opens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { enabledAccountConfiguration } from "./fake-account.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { connectWithApiKey, fillAndSubmit, forgetStoredSession, settingsEntry, signInThroughForm, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const STOP_TEXT = "The local connector stopped (400:TURN_CLAIM_REFUSED).";
const CLOSING_TEXT = "NORVA is finishing any active model task before closing.";
// The program ends through this opener (the desktop's xdg-open); inside the world's own
// mount namespace a stand-in that writes down its argument takes its place.
const OPENER = "/usr/bin/xdg-open";

// Records every native command the page sends (from now on) in window.__sent, and every
// switch of the screen in window.__screens.
async function observePage(win) {
  await win.execute(`
    window.__sent = [];
    window.__screens = [];
    const handler = window.webkit.messageHandlers.norva;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      window.__sent.push(typeof message === "string" ? JSON.parse(message).cmd : message.cmd);
      return post(message);
    };
    new MutationObserver(() => window.__screens.push(document.body.dataset.screen))
      .observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });`);
}

async function askQuestion(win) {
  await win.waitForScreen("case-panel");
  await win.type("#question", QUESTION);
  await win.clickButton("Continue →", "#case-form");
  await win.waitForText("#case-result", "Understanding your question");
}

async function openWindow(label) {
  const root = mkdtempSync(path.join(os.tmpdir(), `norva-${label}-`));
  const dataHome = path.join(root, "data");
  const win = await JourneyWindow.open({ dataHome, home: root, shots: { count: 0 }, label });
  return { root, win };
}

describe("a worker failure stops the connector whichever case follow runs", { skip }, () => {
  let root;
  let win;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
  });

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await forgetStoredSession();
  });

  it("reaches the connector screen with the stop alert and closes the runtime within one poll, and no poll switches the screen after", { timeout: 600_000 }, async () => {
    const user = await accountOwner("Stop Path Ltd");
    ({ root, win } = await openWindow("stop"));
    await signInThroughForm(win.desktop, user);
    await observePage(win);

    let caseId = null;
    const kinds = [
      {
        name: "held by a question submission",
        follow: async () => {
          await askQuestion(win);
          caseId = (await until(async () => (await world.cases()).find((c) => c.record.intake.messages[0]?.content_markdown === QUESTION), "the case")).record.case_id;
        },
      },
      {
        name: "held by a resumed activation",
        // The stored case is followed again by the activation itself.
        follow: () => win.waitForText("#case-result", "Understanding your question"),
      },
      {
        name: "outside the queue after a reply",
        follow: async () => {
          await win.waitForText("#case-result", "Reply to NORVA to clarify your enquiry.");
          await win.type("#case-result textarea[name=max-owner-reply]", "It buys the advice for its business.");
          await win.clickButton("Send reply", "#case-result");
          await win.waitForText("#case-result", "NORVA is preparing a reply or an updated summary.");
        },
      },
    ];
    for (const [n, kind] of kinds.entries()) {
      // The model-turn worker's first claim waits until the test lets it fail.
      await world.script("service", "POST /v3/model-turns/claim", {
        hold: `claim-${n}`,
        status: 400,
        json: { error_code: "TURN_CLAIM_REFUSED" },
      });
      if (n === 2) await world.caseQuestion(caseId, "Is the German customer registered for VAT?");
      await connectWithApiKey(win);
      await kind.follow();
      await win.execute("window.__sent.length = 0; window.__screens.length = 0;");

      await world.release("service", `claim-${n}`);
      // Within one poll (the first comes 5 s after a follow starts).
      const stopped = await waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · connector stopped" }, 5_000);
      assert.ok(stopped.alert.startsWith(STOP_TEXT), `${kind.name}: ${stopped.alert}`);
      assert.ok((await win.execute("return window.__sent")).includes("close_customer_runtime"), kind.name);
      assert.match(stopped.pill, /^OpenAI API · Disconnected/, kind.name);
      assert.equal(await win.execute(`return document.getElementById("connection-confirmation").hidden`), true, kind.name);

      // The case's polls would come 5, 10, 20 and 30 s after the follow started.
      const polls = (await world.log("service")).filter((e) => e.method === "GET" && e.path.startsWith("/v3/vat-research-cases/")).length;
      await new Promise((resolve) => setTimeout(resolve, 40_000));
      assert.deepEqual(await win.execute("return window.__screens"), ["connector-panel"], `${kind.name}: no screen switch after the stop`);
      const later = (await world.log("service")).filter((e) => e.method === "GET" && e.path.startsWith("/v3/vat-research-cases/")).length;
      assert.equal(later, polls, `${kind.name}: no poll after the stop`);
      // The connection settings are usable again.
      assert.equal(await win.execute(`return document.getElementById("connect-account-button").disabled`), false, kind.name);
    }
  });
});

describe("close and sign-out while the service holds a case poll", { skip }, () => {
  let root;
  let win;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
  });

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  const pollHeld = async (name) => {
    await world.script("service", "GET /v3/vat-research-cases/:case_id", { hold: name, pass: true });
    await until(async () => (await world.log("service")).some((e) => e.method === "GET" && e.path.startsWith("/v3/vat-research-cases/")), "the held poll", {
      timeoutMs: 30_000,
    });
  };

  it("sign-out goes through at once and leaves neither the e-mail nor the password in the form", { timeout: 180_000 }, async () => {
    const user = await accountOwner("Held Poll Ltd");
    ({ root, win } = await openWindow("held-poll"));
    await signInThroughForm(win.desktop, user);
    assert.equal(await win.execute(`return document.querySelector("#sign-in-form [name=password]").value`), "", "the password leaves the page once signed in");
    await connectWithApiKey(win);
    await askQuestion(win);
    assert.equal(await win.execute(`return document.querySelector("#connector-form [name=apiKey]").value`), "");
    await pollHeld("poll-sign-out");

    const started = Date.now();
    await settingsEntry(win.desktop, "sign-out-button");
    const now = await waitForState(win.desktop, { screen: "sign-in-panel", status: "Not connected" }, 10_000);
    assert.ok(Date.now() - started < 10_000);
    assert.notEqual(now.status, "Session expired");
    assert.deepEqual(
      await win.execute(`return [...document.querySelectorAll("#sign-in-form input, #sign-up-form input[type=password], #password-recovery-complete-form input[type=password]")].map((i) => i.value);`),
      ["", "", "", ""],
    );
  });

  it("a close request ends the program with code 0 within 10 s", { timeout: 180_000 }, async () => {
    await world.reset();
    const user = await accountOwner("Held Close Ltd");
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await askQuestion(win);
    await pollHeld("poll-close");

    const started = Date.now();
    await win.desktop.requestClose();
    await waitForState(win.desktop, { alert: CLOSING_TEXT }).catch(() => {});
    assert.equal(await win.desktop.waitForExit(10_000), 0);
    assert.ok(Date.now() - started < 10_000);
  });
});

describe("screens that can be left and links that open", { skip }, () => {
  let root;
  let win;
  let openerDir;
  const openerLog = () => (existsSync(path.join(openerDir, "opened")) ? readFileSync(path.join(openerDir, "opened"), "utf8").split("\n").filter(Boolean) : []);

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    openerDir = mkdtempSync(path.join(os.tmpdir(), "norva-opener-"));
    const standIn = path.join(openerDir, "xdg-open");
    writeFileSync(standIn, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(openerDir, "opened")}'\n`);
    chmodSync(standIn, 0o755);
    execFileSync("mount", ["--bind", standIn, OPENER]);
  });

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    try {
      execFileSync("umount", [OPENER]);
    } catch {}
    rmSync(openerDir, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  // Clicks the link as the mouse does and waits for the opener to have been started with it.
  async function clickLink(id) {
    const before = openerLog().length;
    const href = await win.execute(`return document.getElementById(${JSON.stringify(id)}).href`);
    await win.click(`#${id}`).catch((error) => {
      throw new Error(`#${id}: ${error.message}`);
    });
    await until(() => openerLog().length > before, `the opener for #${id}`, { timeoutMs: 10_000 });
    return [href, openerLog().at(-1)];
  }

  it("every link of the sign-in screen, the account setup and the account panel reaches the opener; nothing else opens", { timeout: 300_000 }, async () => {
    // Where the account allows only the browser sign-up, its link is the only way in.
    await world.setAccountConfiguration({ ...enabledAccountConfiguration, desktop_signup_enabled: false, browser_signup_url: "https://norva.test/sign-up" });
    ({ root, win } = await openWindow("links-browser"));
    await win.waitForScreen("sign-in-panel");
    const opened = [await clickLink("browser-signup-link")];
    await win.dispose();
    rmSync(root, { recursive: true, force: true });

    await world.setAccountConfiguration(enabledAccountConfiguration);
    ({ root, win } = await openWindow("links"));
    await win.waitForScreen("sign-in-panel");
    for (const id of ["terms-link", "privacy-link"]) opened.push(await clickLink(id));

    // A user without an account: the setup, with its own links and "Sign out".
    const user = await accountOwner("Links Ltd");
    await world.script("service", "GET /v1/account/status", { status: 401, json: { error_code: "AUTHENTICATION_REQUIRED" } });
    await fillAndSubmit(win.desktop, "sign-in-form", { email: user.email, password: user.password });
    await waitForState(win.desktop, { alert: "Confirm the current account details to finish setup." });
    for (const id of ["setup-terms-link", "setup-privacy-link"]) opened.push(await clickLink(id));
    assert.deepEqual(
      await win.execute(`return ["sign-out-button", "manage-connection-button"].map((id) => document.getElementById(id).hidden)`),
      [false, true],
      "the setup offers Sign out (and no connection to manage)",
    );
    await settingsEntry(win.desktop, "sign-out-button");
    // The screen and the status read as before; the setup and the entry go.
    await win.waitFor(`return document.getElementById("sign-out-button").hidden`, "the sign-out");
    assert.deepEqual(
      await win.execute(`return ["account-setup", "sign-in-form"].map((id) => document.getElementById(id).hidden)`),
      [true, false],
    );
    assert.equal((await world.log("auth")).filter((e) => e.method === "POST" && e.path === "/auth/v1/logout").length, 1);

    // Signed in with an account: the panel's links on the question screen.
    await signInThroughForm(win.desktop, user);
    await connectWithApiKey(win);
    await win.waitForScreen("case-panel");
    await win.execute(`document.querySelector("#account-management").open = true;`);
    for (const id of ["deletion-policy-link", "support-link"]) opened.push(await clickLink(id));

    for (const [href, got] of opened) assert.equal(got, href);
    assert.deepEqual(
      opened.map(([href]) => href),
      ["sign-up", "terms", "privacy", "terms", "privacy", "deletion", "support"].map((p) => `https://norva.test/${p}`),
    );
    assert.equal((await win.session.call("GET", "/window/handles")).length, 1, "no second window");
    assert.equal(await win.execute("return location.pathname"), "/index.html");

    // A revoked device no longer reads as connected.
    assert.equal(await win.execute(`return document.getElementById("connection-confirmation").hidden`), false);
    await win.execute("window.confirm = () => true;");
    await settingsEntry(win.desktop, "revoke-device-button");
    const revoked = await waitForState(win.desktop, { status: "Signed in · device revoked" });
    assert.equal(revoked.alert, "Device revoked and local device keys removed.");
    assert.equal(await win.execute(`return document.getElementById("connection-confirmation").hidden`), true);
  });

  it("Open browser opens the sign-in link once; a close during the Codex sign-in cancels it and ends the program with code 0 within 10 s", { timeout: 180_000 }, async () => {
    await observePage(win);
    await win.choose("#connector-form select[name=connectorKind]", "codex_subscription");
    await win.clickButton("Connect Codex subscription →", "#connector-form");
    const link = await win.waitFor(
      `const field = document.getElementById("codex-login-url"); return !document.getElementById("codex-login-url-label").hidden && field.value;`,
      "the Codex sign-in link",
      { timeoutMs: 90_000 },
    );
    const before = openerLog().length;
    // Three clicks in one go: the first opening still runs while the others come.
    await win.execute(`const open = document.getElementById("codex-open-browser"); open.click(); open.click(); open.click();`);
    await until(() => openerLog().length > before, "the opener", { timeoutMs: 10_000 });
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    assert.deepEqual(openerLog().slice(before), [link]);

    const started = Date.now();
    await win.desktop.requestClose();
    assert.equal(await win.desktop.waitForExit(10_000), 0);
    assert.ok(Date.now() - started < 10_000);
  });
});
