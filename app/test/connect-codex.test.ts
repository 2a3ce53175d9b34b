// The Codex browser sign-in during a connection: the progress channel fills the panel,
// its buttons act at once, and a cancel hides the link before the native side answers.
import { deliverEvent, element, nativeCalls } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { choose, connectWorld, sessionAnswer } from "./connect-world";

const URL = "https://auth.openai.test/oauth/authorize?state=abc";
const LINK_READY =
  "Complete sign-in in your browser. If it did not open, use Open browser or copy the link into a browser on this computer. NORVA will continue automatically.";

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

interface Login {
  progress(message: unknown): void;
  settle(outcome: { reply: string } | { error: string }): void;
}

// A world whose Codex status asks for a sign-in and whose codex_login waits for the test;
// a confirmed cancel makes the waiting login fail as the native side does.
async function signingIn(options: { cancel?: "confirmed" | "unconfirmed"; open?: "fails" } = {}) {
  let login: Login | null = null;
  const world = await connectWorld({
    opens: [sessionAnswer("gpt-5.6-sol")],
    native: {
      codex_auth_status: () => {
        throw "connector_codex_not_authenticated";
      },
      codex_login: (args) =>
        new Promise((resolve, reject) => {
          const channel = Number(String(args.onProgress).replace("__CHANNEL__:", ""));
          login = {
            progress: (message) => deliverEvent(channel, message),
            settle: (outcome) => ("reply" in outcome ? resolve(outcome.reply) : reject(outcome.error)),
          };
        }),
      codex_cancel_login: () => {
        if (options.cancel === "unconfirmed") throw "connector_runtime_unavailable";
        login?.settle({ error: "connector_auth_cancelled" });
        return null;
      },
      open_external_https: () => {
        if (options.open === "fails") throw "external_link_refused";
        return null;
      },
    },
  });
  choose("codex_subscription", null);
  const submitted = world.controller.connect.submit();
  for (let i = 0; i < 50 && login === null; i++) await tick();
  assert.ok(login, "codex_login was invoked");
  return { ...world, submitted, login: login as Login };
}

const panel = () => ({
  shown: !element("codex-browser-login").hidden,
  status: element("codex-browser-login-status").textContent,
  link: (element("codex-login-url") as unknown as { value?: string }).value ?? "",
  linkShown: !element("codex-login-url-label").hidden,
  enabled: ["codex-open-browser", "codex-copy-link", "codex-cancel-login"].filter((id) => !element(id).disabled),
});

test("the sign-in panel follows the progress channel", async () => {
  const { login, submitted, controller } = await signingIn();
  assert.equal(element("connector-setup-status").textContent, "Complete your ChatGPT sign-in in the authentication window.");
  assert.deepEqual(panel(), { shown: true, status: "Preparing secure sign-in…", link: "", linkShown: false, enabled: [] });
  login.progress({ started: true });
  await tick();
  assert.deepEqual(panel().enabled, ["codex-cancel-login"]);
  login.progress({ authorization_url: "" });
  await tick();
  assert.equal(panel().linkShown, false, "an empty link is not offered");
  login.progress({ authorization_url: URL });
  await tick();
  assert.deepEqual(panel(), { shown: true, status: LINK_READY, link: URL, linkShown: true, enabled: ["codex-open-browser", "codex-copy-link", "codex-cancel-login"] });
  login.settle({ reply: "connected" });
  await submitted;
  assert.deepEqual(panel(), { shown: false, status: LINK_READY, link: "", linkShown: true, enabled: ["codex-open-browser", "codex-copy-link", "codex-cancel-login"] });
  assert.equal(controller.executionSession !== null, true);
  controller.workerAbort?.abort();
});

test("panel buttons: open, copy and a refused clipboard", async () => {
  const rows: {
    name: string;
    button: string;
    clicks?: number;
    open?: "fails";
    clipboard?: "refuses";
    status: string;
    selected: boolean;
    opened: unknown[];
    copied: string[];
  }[] = [
    { name: "open browser", button: "codex-open-browser", status: LINK_READY, selected: false, opened: [{ url: URL }], copied: [] },
    {
      name: "open browser clicked again while the first opening runs",
      button: "codex-open-browser",
      clicks: 3,
      status: LINK_READY,
      selected: false,
      opened: [{ url: URL }],
      copied: [],
    },
    {
      name: "the browser cannot be opened",
      button: "codex-open-browser",
      open: "fails",
      status: "The browser could not be opened. Copy the link and paste it into a browser on this computer.",
      selected: false,
      opened: [{ url: URL }],
      copied: [],
    },
    {
      name: "copy link",
      button: "codex-copy-link",
      status: "Link copied. Paste it into a browser on this computer and complete sign-in. NORVA will continue automatically.",
      selected: false,
      opened: [],
      copied: [URL],
    },
    {
      name: "the clipboard refuses: the link is selected for copying by hand",
      button: "codex-copy-link",
      clipboard: "refuses",
      status: "Select the sign-in link and press Ctrl+C, then paste it into your browser on this computer.",
      selected: true,
      opened: [],
      copied: [],
    },
  ];
  for (const row of rows) {
    const { login, submitted, controller } = await signingIn({ open: row.open });
    const copied: string[] = [];
    controller.connect.codex.clipboard = {
      writeText: async (text) => {
        if (row.clipboard === "refuses") throw new Error("NotAllowedError");
        copied.push(text);
      },
    };
    // Before a link arrives the buttons do nothing.
    element(row.button).dispatch("click");
    await tick();
    login.progress({ started: true });
    login.progress({ authorization_url: URL });
    await tick();
    for (let i = 0; i < (row.clicks ?? 1); i++) element(row.button).dispatch("click");
    for (let i = 0; i < 5; i++) await tick();
    assert.equal(panel().status, row.status, row.name);
    const field = element("codex-login-url");
    assert.equal(field.focused && field.selected, row.selected, row.name);
    assert.deepEqual(nativeCalls.filter((c) => c.cmd === "open_external_https").map((c) => c.args), row.opened, row.name);
    assert.deepEqual(copied, row.copied, row.name);
    login.settle({ reply: "connected" });
    await submitted;
    controller.workerAbort?.abort();
  }
});

test("cancel: the link goes at once; a confirmed cancel ends the sign-in, an unconfirmed one can be tried again", async () => {
  const rows: {
    name: string;
    cancel: "confirmed" | "unconfirmed";
    status: string;
    enabled: string[];
  }[] = [
    { name: "confirmed", cancel: "confirmed", status: "Cancelling sign-in…", enabled: [] },
    { name: "unconfirmed", cancel: "unconfirmed", status: "Cancellation could not be confirmed. Try Cancel again.", enabled: ["codex-cancel-login"] },
  ];
  for (const row of rows) {
    const { login, submitted, controller } = await signingIn({ cancel: row.cancel });
    login.progress({ started: true });
    login.progress({ authorization_url: URL });
    await tick();
    element("codex-cancel-login").dispatch("click");
    // Hidden before the native side has answered.
    assert.deepEqual({ link: panel().link, linkShown: panel().linkShown }, { link: "", linkShown: false }, row.name);
    for (let i = 0; i < 5; i++) await tick();
    if (row.cancel === "confirmed") {
      await submitted;
      assert.equal(panel().shown, false, row.name);
      assert.equal(element("alert").textContent, "Sign-in cancelled. You can connect again when ready.", row.name);
      assert.equal(element("alert").dataset.tone, "info", row.name);
      assert.equal(element("connector-setup-status").textContent, "Connection could not be completed. Check the message above before trying again.", row.name);
      assert.equal(controller.executionSession, null, row.name);
      assert.equal(element("connect-account-button").disabled, false, row.name);
      continue;
    }
    assert.deepEqual({ shown: panel().shown, status: panel().status, enabled: panel().enabled }, { shown: true, status: row.status, enabled: row.enabled }, row.name);
    // After a cancel the channel's messages no longer change the panel.
    login.progress({ authorization_url: URL });
    await tick();
    assert.equal(panel().linkShown, false, row.name);
    login.settle({ error: "connector_auth_timeout" });
    await submitted;
    assert.equal(element("alert").textContent, "Sign-in timed out. Connect again to get a new link, then open it in a browser on this computer.", row.name);
    assert.equal(panel().shown, false, row.name);
  }
});
