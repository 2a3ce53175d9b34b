// The program's folders are private to the user: under the usual umask 022, after a
// sign-in, a connection and one question (the web view's storage, its cache, the turn
// journal and the instance lock all written), no file or folder the program wrote can
// be reached by another local user who may enter the home folder.
import assert from "node:assert/strict";
import { chmodSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { JourneyWindow } from "./journey-window.mjs";
import { forgetStoredSession, signInThroughForm } from "./ui-steps.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const QUESTION = "Is the supply of consultancy services from Malta to a German business subject to Maltese VAT?";

// Every entry below `home` that another user could reach through folders they may
// enter (the home itself taken as one they may enter, as a 0755 home is), with its mode.
function reachableByOthers(home) {
  const found = [];
  const walk = (folder, reachable) => {
    for (const name of readdirSync(folder)) {
      const entry = path.join(folder, name);
      const mode = lstatSync(entry).mode;
      if (reachable) found.push(`${path.relative(home, entry)} ${(mode & 0o7777).toString(8)}`);
      if (lstatSync(entry).isDirectory()) walk(entry, reachable && (mode & 0o001) !== 0);
    }
  };
  walk(home, true);
  return found;
}

describe("the program's folders under umask 022", { skip }, () => {
  let root;
  let win;
  let umask;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    // The window inherits it through the driver, as a program started from a desktop does.
    umask = process.umask(0o022);
  });

  after(async () => {
    process.umask(umask);
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
    await world.reset();
    await forgetStoredSession();
  });

  it("after a sign-in, a connection and a question nothing the program wrote is open to other users", { timeout: 240_000 }, async () => {
    const user = await accountOwner("Private Folders Ltd");
    root = mkdtempSync(path.join(os.tmpdir(), "norva-folders-"));
    // The user's own folders are there and open, as in a usual home: only the program's
    // folders inside them can keep other users out.
    for (const folder of ["data", ".cache", "config"]) {
      mkdirSync(path.join(root, folder));
      chmodSync(path.join(root, folder), 0o755);
    }
    win = await JourneyWindow.open({
      dataHome: path.join(root, "data"),
      cacheHome: path.join(root, ".cache"),
      home: root,
      shots: { count: 0 },
      label: "folders",
    });
    await signInThroughForm(win.desktop, user);
    await win.waitForScreen("connector-panel");
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.type("#connector-form input[name=apiKey]", "sk-private-folders-key");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    await win.waitForScreen("case-panel");
    await win.type("#question", QUESTION);
    await win.clickButton("Continue →", "#case-form");
    await win.until(async () => (await world.cases()).some((c) => c.user === user.id), "the case at the service");
    await win.waitForScreen("case-result");
    assert.equal(await win.requestClose(), 0);
    win = null;

    const open = reachableByOthers(root);
    // The web view's storage and cache and the program's receipts were written.
    for (const written of ["data/NORVA/webview/localstorage", ".cache/NORVA/webview", "data/NORVA/capability-receipts"]) {
      assert.ok(lstatSync(path.join(root, written)).isDirectory(), written);
    }
    for (const folder of ["data/NORVA", ".cache/NORVA"]) {
      assert.equal((lstatSync(path.join(root, folder)).mode & 0o7777).toString(8), "700", folder);
    }
    // Others see that the folders are there, and nothing inside them; what else they may
    // reach is not the program's (a graphics driver's shader cache).
    assert.deepEqual(open.filter((line) => line.includes("NORVA/")), []);
  });
});
