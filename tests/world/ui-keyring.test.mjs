// A keyring that cannot answer is no empty one, in the real window against the fakes:
// the session's gnome-keyring ends and comes back locked under a signed-in user. A
// Connect then says so in words and changes nothing; once the keyring is unlocked, the
// same Connect goes through in the program that ran on. A start-up behind the locked
// keyring says so as well, on the configuration screen; once the keyring is unlocked,
// the next start finds the stored sign-in that was there all along.
import assert from "node:assert/strict";
import { after, describe } from "node:test";

import { inWorld, world } from "./control.mjs";
import { restartKeyring } from "./keyring.mjs";
import { oneUserWindow, rowsInTurn } from "./research-steps.mjs";
import { closeThroughWindow, connectWithApiKey, signInThroughForm, state, waitForState } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";
const KEYRING_TEXT = "The system keyring is locked or unavailable, so NORVA cannot reach what it keeps there. Unlock the keyring and try again.";
const KEYRING_AT_START_TEXT =
  "The system keyring is locked or unavailable, so NORVA cannot reach what it keeps there. Unlock the keyring, then close and open NORVA again.";
const FAILED_STATUS = "Connection could not be completed. Check the message above before trying again.";
const API_KEY = "sk-world-test-key";

describe("a locked keyring is no empty one", { skip, timeout: 600_000 }, () => {
  // Before the window's own clean-up, which reaches the keyring too, and the files after.
  after(() => restartKeyring({ locked: false }));
  const w = oneUserWindow({ label: "keyring", organization: "Locked Keyring Ltd", question: QUESTION });
  const row = rowsInTurn({ timeout: 240_000 });

  row("a Connect behind a locked keyring says so and changes nothing; unlocked, the same Connect goes through without a restart", async () => {
    await w.open();
    await signInThroughForm(w.win.desktop, w.user);
    await restartKeyring({ locked: true });
    const from = (await world.log("service")).length;
    await connectWithApiKey(w.win, { apiKey: API_KEY });
    const refused = await waitForState(w.win.desktop, { alert: (text) => text !== "" }, 30_000);
    assert.equal(refused.alert, KEYRING_TEXT);
    assert.equal(refused.screen, "connector-panel");
    assert.equal(refused.status, "Signed in");
    assert.equal(await w.win.text("#connector-setup-status"), FAILED_STATUS);
    assert.equal(await w.win.execute(`return document.querySelector("#connector-form input[name=apiKey]").value`), API_KEY, "the key left typed");
    const asked = (await world.log("service")).slice(from).filter((e) => e.method === "POST").map((e) => e.path);
    assert.deepEqual(asked, [], "nothing asked of the service");

    await restartKeyring({ locked: false });
    await w.win.clickButton("Connect OpenAI API →", "#connector-form");
    await w.win.waitForScreen("case-panel");
    const connected = await state(w.win.desktop);
    assert.equal(connected.status, "Your enquiry");
    assert.equal(connected.alert, "");
  });

  row("a start-up behind a locked keyring says so and offers no sign-in; unlocked, the next start finds the stored sign-in", async () => {
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.desktop.close();
    await restartKeyring({ locked: true });
    await w.open({ startup: "failed" });
    const failed = await state(w.win.desktop);
    assert.equal(failed.alert, KEYRING_AT_START_TEXT);
    assert.equal(failed.screen, "configuration-panel");

    await restartKeyring({ locked: false });
    // A failed start-up installed no close handler: the window's own close ends it.
    assert.equal(await closeThroughWindow(w.win.desktop), 0);
    await w.win.desktop.close();
    await w.open();
    await waitForState(w.win.desktop, { screen: "connector-panel", status: "Signed in" });
  });
});
