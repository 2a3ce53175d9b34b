// What a user does in the desktop window and what the browser tests read back, shared
// by the ui-*.test.mjs files: typing into forms and clicking their buttons through
// WebDriver (as the keyboard and mouse do), the settings menu, and the page's state.
import { CommandHost, hostProgram } from "./command-host.mjs";
import { world } from "./control.mjs";

// The names under which the web UI's auth client keeps its session in the credential
// store ("supabase-auth:" and the client's storage keys).
const storedSessionNames = ["", "-user", "-code-verifier"].map((suffix) => `supabase-auth:norva-auth-session${suffix}`);

// The keyring outlives every window of a test run: a test that needs a user who is not
// signed in forgets any session a window before it kept.
export async function forgetStoredSession() {
  const host = new CommandHost(hostProgram);
  try {
    for (const name of storedSessionNames) await host.ok("credential_delete", { name });
  } finally {
    await host.close();
  }
}

// The screen shown, the texts of the status line and the alert with its tone.
export const pageState = `
  const alert = document.getElementById("alert");
  return {
    screen: document.body.dataset.screen,
    status: document.getElementById("connection-status").textContent,
    pill: document.getElementById("execution-summary").textContent,
    alert: alert.textContent,
    tone: alert.dataset.tone ?? null,
    startup: document.documentElement.dataset.startup ?? null,
  };`;

export function state(desktop) {
  return desktop.session.execute(pageState);
}

// The page's delivery database (key -> sealed text) as `records`, and the delivery keys
// in its local storage (where an earlier build kept them) as `local`.
export async function storedDeliveries(desktop) {
  const read = await desktop.inPage(`
    const records = await new Promise((resolve, reject) => {
      const open = indexedDB.open("norva-customer-delivery-v1");
      open.onupgradeneeded = () => open.transaction.abort();
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const db = open.result;
        const store = db.transaction("sealed-records", "readonly").objectStore("sealed-records");
        const out = {};
        const cursor = store.openCursor();
        cursor.onerror = () => reject(cursor.error);
        cursor.onsuccess = () => {
          const c = cursor.result;
          if (!c) {
            db.close();
            resolve(out);
            return;
          }
          out[c.key] = c.value;
          c.continue();
        };
      };
    });
    const local = Object.keys(localStorage).filter((k) => k.includes(":customer-delivery:"));
    return { records, local };`);
  if (read?.error !== undefined) throw new Error(`reading the delivery records: ${read.error}`);
  return read;
}

// Waits until the page's state has every given value (or a value that a given
// function accepts); returns the state.
export async function waitForState(desktop, wanted, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const now = await state(desktop);
    const ok = Object.entries(wanted).every(([k, v]) => (typeof v === "function" ? v(now[k]) : now[k] === v));
    if (ok) return now;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${JSON.stringify(wanted)}; the page shows ${JSON.stringify(now)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Types each value into the form's field of that name in place of what it holds
// (checkboxes: true clicks them), then clicks the form's submit button.
export async function fillAndSubmit(desktop, formId, values) {
  const { session } = desktop;
  for (const [name, value] of Object.entries(values)) {
    const field = await session.find(`#${formId} [name="${name}"]`);
    if (value === true) await session.click(field);
    else {
      await session.clear(field);
      await session.type(field, value);
    }
  }
  await session.click(await session.find(`#${formId} button[type="submit"]`));
}

// Opens the footer's settings menu and clicks one of its entries.
export async function settingsEntry(desktop, buttonId) {
  const { session } = desktop;
  const open = await session.execute(`return document.getElementById("workspace-settings").open;`);
  if (!open) await session.click(await session.find("#workspace-settings > summary"));
  await session.click(await session.find(`#${buttonId}`));
}

// "Sign out" from the settings menu, to the sign-in screen; gives the page's state.
export async function signOutThroughMenu(desktop) {
  await settingsEntry(desktop, "sign-out-button");
  return waitForState(desktop, { screen: "sign-in-panel", status: "Not connected" }, 15_000);
}

// "Revoke this device" from the settings menu, accepted, to the connector screen; gives
// the page's state.
export async function revokeThroughMenu(win) {
  await win.execute("window.confirm = () => true;");
  await settingsEntry(win.desktop, "revoke-device-button");
  return waitForState(win.desktop, { screen: "connector-panel", status: "Signed in · device revoked" }, 15_000);
}

// Signs in through the sign-in form and waits for the connector screen.
export async function signInThroughForm(desktop, { email, password }) {
  await waitForState(desktop, { screen: "sign-in-panel" });
  await fillAndSubmit(desktop, "sign-in-form", { email, password });
  return waitForState(desktop, { screen: "connector-panel", status: "Signed in" });
}

// Connects with an OpenAI API key from the connector screen (a JourneyWindow's): the key
// is typed into the form unless `apiKey` is null (the form's own then), and `model` is
// chosen when given.
export async function connectWithApiKey(win, { apiKey = "sk-world-test-key", model = null } = {}) {
  await win.waitForScreen("connector-panel");
  await win.choose("#connector-form select[name=connectorKind]", "openai_api");
  if (model) await win.choose("#connector-form select[name=requestedModelIdentifier]", model);
  if (apiKey) await win.type("#connector-form input[name=apiKey]", apiKey);
  await win.clickButton("Connect OpenAI API →", "#connector-form");
}

// The window manager's close button; resolves with the program's exit code.
export async function closeThroughWindow(desktop) {
  await desktop.requestClose();
  return desktop.waitForExit();
}

// What the window asked of the authentication service since `from` (ms): its refreshes
// and its own (local) sign-outs. Preflights of the page's requests are in the log too.
export async function authRequestsSince(from) {
  const log = (await world.log("auth")).filter((e) => e.at >= from && e.method === "POST");
  return {
    refreshes: log.filter((e) => e.path === "/auth/v1/token" && e.query === "?grant_type=refresh_token").length,
    localSignOuts: log.filter((e) => e.path === "/auth/v1/logout" && e.query === "?scope=local").length,
  };
}
