// The desktop window of the automation build under WebDriver, for browser tests in the
// test world: open it, run code in its page, call native commands as the page's bridge
// does, close it (which ends the program).
import { existsSync } from "node:fs";
import path from "node:path";

import { Driver } from "./webdriver.mjs";
import { repoRoot } from "./world-config.mjs";

export const desktopProgram = process.env.NORVA_WORLD_DESKTOP ?? path.join(repoRoot, "build/world/norva-desktop");
export const artifactDir = process.env.NORVA_WORLD_ARTIFACTS ?? path.join(path.dirname(desktopProgram), "artifacts");

// `env` adds to the program's environment (its own data folders, for example).
export async function openDesktopWindow({ env = {} } = {}) {
  if (!existsSync(desktopProgram))
    throw new Error(`${desktopProgram} is missing: build it with cmake --preset world && cmake --build --preset world`);
  const lines = [];
  const driver = await Driver.start({ log: (text) => lines.push(text), env });
  let session;
  try {
    session = await driver.session(desktopProgram);
  } catch (error) {
    driver.stop();
    throw new Error(`${error.message}\n${lines.join("")}`);
  }
  return {
    session,
    driver,
    log: () => lines.join(""),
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
    async close() {
      try {
        await session.close();
      } finally {
        driver.stop();
      }
    },
  };
}
