// The desktop window of the automation build under WebDriver, for browser tests in the
// test world: open it (with program arguments), run code in its page, call native
// commands as the page's bridge does, size it, keep screenshots, ask it to close as the
// window manager does, and read the program's exit code.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

import { Driver } from "./webdriver.mjs";
import { repoRoot } from "./world-config.mjs";
import { requestWindowClose } from "./x11.mjs";

export const desktopProgram = process.env.NORVA_WORLD_DESKTOP ?? path.join(repoRoot, "build/dev/world/norva-desktop");
export const artifactDir = process.env.NORVA_WORLD_ARTIFACTS ?? path.join(path.dirname(desktopProgram), "artifacts");
// The top-level window's title.
const windowTitle = "NORVA";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every driver still running when a test file ends goes with its process group (the
// program included): a test that failed with its window open neither keeps the file
// from ending nor leaves a second window to the next file on the display.
const running = new Set();
after(() => {
  for (const end of running) end();
});

// The driver starts exactly the binary it is given: a small script in front of the
// program keeps its exit code, which the driver never reports.
function exitRecorder(dir) {
  const wrapper = path.join(dir, "norva-desktop");
  const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;
  writeFileSync(
    wrapper,
    `#!/bin/sh\n${quote(desktopProgram)} "$@"\ncode=$?\necho "$code" > ${quote(path.join(dir, "exit.tmp"))}\nmv ${quote(
      path.join(dir, "exit.tmp"),
    )} ${quote(path.join(dir, "exit"))}\nexit "$code"\n`,
    { mode: 0o755 },
  );
  return wrapper;
}

// Starts the program through a new driver (`env` adds to the program's environment);
// the session request may fail when the program ends by itself first.
async function launch(args, env = {}) {
  if (!existsSync(desktopProgram))
    throw new Error(`${desktopProgram} is missing: build it with cmake --preset dev && cmake --build --preset world`);
  const dir = mkdtempSync(path.join(os.tmpdir(), "norva-window-"));
  const exitFile = path.join(dir, "exit");
  const lines = [];
  const log = () => lines.join("");
  const exitCode = () => (existsSync(exitFile) ? Number(readFileSync(exitFile, "utf8").trim()) : null);
  async function waitForExit(timeoutMs = 30_000) {
    const deadline = Date.now() + timeoutMs;
    while (exitCode() === null) {
      if (Date.now() > deadline) throw new Error(`the program did not end within ${timeoutMs} ms\n${log()}`);
      await sleep(50);
    }
    return exitCode();
  }
  let driver;
  try {
    driver = await Driver.start({ log: (text) => lines.push(text), env });
  } catch (error) {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  // Drivers started later for the same program (see `reattach`).
  const drivers = [driver];
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    running.delete(end);
    for (const d of drivers) d.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  running.add(end);
  const session = driver.session(exitRecorder(dir), args).catch((error) => ({ error }));
  const attach = async (target) => {
    const more = await Driver.start({ log: (text) => lines.push(text), target });
    drivers.push(more);
    return more.targetSession();
  };
  return { session, log, exitCode, waitForExit, end, ended: () => ended, attach };
}

// A run that ends by itself (a start-up that closes a recorded journey): the program's
// exit code, whether or not the driver got its session before the program ended (it
// may end before the driver reaches it).
export async function runDesktopToExit({ args = [], timeoutMs = 60_000 } = {}) {
  const run = await launch(args);
  try {
    return await run.waitForExit(timeoutMs);
  } finally {
    run.end();
  }
}

export async function openDesktopWindow({ args = [], env = {} } = {}) {
  const { session: opening, log, exitCode, waitForExit, end, ended, attach } = await launch(args, env);
  let session = await opening;
  if (session.error) {
    end();
    throw new Error(`${session.error.message}\n${log()}`);
  }
  return {
    get session() {
      return session;
    },
    log,
    // WebDriver ends its session, and leaves the program running, when the page's web
    // process dies: a second driver connects to the program's inspector server
    // (`target`, "address:port") and its session drives the same window from then on.
    async reattach(target) {
      session = await attach(target);
    },
    // Runs an async function body in the page with `args`; a throw comes back as {error}.
    inPage(body, args = []) {
      return session.executeAsync(
        `const done = arguments[arguments.length - 1];
         (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
           .then(done, (e) => done({ error: String(e && e.message ? e.message : e) }));`,
        args,
      );
    },
    // A named command, sent the way the page's bridge sends it: {ok, value} or {ok:false, error}.
    invoke(cmd, args = {}) {
      return this.inPage(
        `const raw = await window.webkit.messageHandlers.norva.postMessage({ cmd: args[0], args: args[1] });
         return JSON.parse(raw);`,
        [cmd, args],
      );
    },
    // Sizes the window; resolves with the page's viewport once it has taken the width.
    async setSize(width, height) {
      await session.call("POST", "/window/rect", { width, height });
      return session.waitFor(
        `return window.innerWidth === ${width} ? [window.innerWidth, window.innerHeight] : null`,
        20_000,
      );
    },
    // Keeps a screenshot of the window as <artifactDir>/<name>.png; returns its bytes.
    async screenshot(name) {
      const png = await session.screenshot();
      mkdirSync(artifactDir, { recursive: true });
      writeFileSync(path.join(artifactDir, `${name}.png`), png);
      return png;
    },
    // The window manager's close button: the window gets a close request.
    async requestClose() {
      const asked = await requestWindowClose(windowTitle);
      if (asked !== 1) throw new Error(`expected one window titled ${windowTitle}, found ${asked}`);
    },
    // The program's exit code once it has ended, or null while it runs.
    exitCode,
    waitForExit,
    // Ends the session (which closes the window and so the program) unless the program
    // has ended already, waits for the program, then stops the driver. Once done, again
    // does nothing (the exit code went with the driver's folder).
    async close() {
      if (ended()) return;
      try {
        if (exitCode() === null) {
          await session.close().catch(() => {});
          await waitForExit(15_000).catch(() => {});
        }
      } finally {
        end();
      }
    },
  };
}
