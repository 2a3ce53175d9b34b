// The window of the journey: the real program under WebDriver with folders of its own
// (its web storage and Codex home survive a restart of the program, as a user's do),
// driven as a person would: typing into fields, choosing from lists, clicking buttons
// by their text, reading the screen and the clipboard, with a screenshot kept at every
// screen. Also ends the program, or the engine that runs its page, as a crash does.
import { execFile } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";

import { closeThroughWindow } from "./ui-steps.mjs";
import { artifactDir, desktopProgram, openDesktopWindow } from "./window.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it gives a truthy value; `what` names the wait in the failure.
export async function until(check, what, { timeoutMs = 120_000, everyMs = 200 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(everyMs);
  }
}

// The running processes whose environment holds `marker`, of `program` only when given.
function processesOf(marker, program = null) {
  const target = program && realpathSync(program);
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (target && readlinkSync(`/proc/${name}/exe`) !== target) continue;
      if (!readFileSync(`/proc/${name}/environ`, "latin1").split("\0").includes(marker)) continue;
      found.push({ pid: Number(name), name: readFileSync(`/proc/${name}/comm`, "utf8").trim() });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

// The parent of a process, or null once it has gone.
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return null;
  }
}

// The running processes whose parent is `parent` and whose name is `name` (as the
// kernel keeps it: at most 15 characters). A process that has ended but not yet been
// waited for by its parent is not counted.
function childrenNamed(parent, name) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      const close = stat.lastIndexOf(")");
      const [state, ppid] = stat.slice(close + 2).split(" ");
      if (Number(ppid) !== parent || state === "Z") continue;
      if (stat.slice(stat.indexOf("(") + 1, close) === name) found.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// XPath text literal of any text (concat() where it holds both quote kinds).
function xpathText(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}

export class JourneyWindow {
  // Opens the program with `home` as its home (its Documents folder there) and
  // `dataHome` as its data folder: the same folders again are the same user's machine
  // after a restart. Screenshots are named `label` and numbered through `shots`.
  // `cacheHome`, when given, is its cache folder (else the session's). The page's
  // start-up must end as `startup` says ("done" unless told "failed").
  static async open({ dataHome, home, shots, label, cacheHome, startup: expected = "done" }) {
    const env = {
      XDG_DATA_HOME: dataHome,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      ...(cacheHome ? { XDG_CACHE_HOME: cacheHome } : {}),
      // The display has only Mesa's software rasteriser, whose GL painting crashed the
      // web engine now and then under load: the page is painted by the CPU.
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
    };
    const desktop = await openDesktopWindow({ env });
    const win = new JourneyWindow(desktop, dataHome, shots, label);
    const startup = await win.until(() => win.execute("return document.documentElement.dataset.startup"), "the start-up of the page");
    if (startup !== expected) {
      const alert = await win.text("#alert");
      await win.dispose();
      throw new Error(`the page's start-up ended with ${startup}, not ${expected}: ${alert}`);
    }
    return win;
  }

  constructor(desktop, dataHome, shots, label) {
    this.desktop = desktop;
    this.marker = `XDG_DATA_HOME=${dataHome}`;
    this.shots = shots;
    this.label = label;
  }

  // The driver's session of the moment (a new one after `reattach`).
  get session() {
    return this.desktop.session;
  }

  execute(script, args = []) {
    return this.session.execute(script, args);
  }

  until(check, what, options) {
    return until(check, what, options);
  }

  // Waits for a script of the page to return a truthy value.
  waitFor(script, what, options) {
    return until(() => this.execute(script), what ?? script, options);
  }

  async waitForScreen(id, options) {
    await this.waitFor(`return document.body.dataset.screen === ${JSON.stringify(id)}`, `the screen ${id}`, options);
  }

  text(css) {
    return this.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;", [css]);
  }

  async waitForText(css, text, options) {
    await this.waitFor(
      `const e = document.querySelector(${JSON.stringify(css)}); return !!e && !e.closest("[hidden]") && e.textContent.includes(${JSON.stringify(text)});`,
      `"${text}" in ${css}`,
      options,
    );
  }

  // The visible, enabled button whose text is `text`, inside `within`.
  async button(text, within = "body") {
    const xpath = `.//button[normalize-space(.)=${xpathText(text)} and not(@disabled) and not(ancestor-or-self::*[@hidden])]`;
    return this.until(async () => {
      const root = await this.session.find(within);
      const found = await this.session.call("POST", `/element/${root}/elements`, { using: "xpath", value: xpath });
      return found.length ? found[0][ELEMENT] : null;
    }, `the button "${text}"`);
  }

  async clickButton(text, within) {
    await this.session.click(await this.button(text, within));
  }

  async click(css) {
    await this.session.click(await this.session.find(css));
  }

  // Clicks into the field (which brings it into view), empties it and types.
  async type(css, text) {
    const field = await this.session.find(css);
    await this.session.click(field);
    await this.session.clear(field);
    await this.session.type(field, text);
  }

  // Chooses the option of a list by its value, as a click on it does.
  async choose(selectCss, value) {
    await this.click(`${selectCss} option[value=${JSON.stringify(value)}]`);
    const chosen = await this.execute("return document.querySelector(arguments[0]).value", [selectCss]);
    if (chosen !== value) throw new Error(`${selectCss} shows ${chosen}, not ${value}`);
  }

  // Keeps a screenshot of the window as <artifacts>/journey/<label>-<nn>-<name>.png,
  // scrolled to `css` first when given.
  async shot(name, css = null) {
    if (css) await this.execute("document.querySelector(arguments[0])?.scrollIntoView({ block: 'start' });", [css]);
    const png = await this.session.screenshot();
    const dir = path.join(artifactDir, "journey");
    mkdirSync(dir, { recursive: true });
    this.shots.count += 1;
    const file = path.join(dir, `${this.label}-${String(this.shots.count).padStart(2, "0")}-${name}.png`);
    writeFileSync(file, png);
    return file;
  }

  // The text on the display's clipboard, as another program pasting it would get it.
  clipboardText() {
    return new Promise((resolve, reject) =>
      execFile("xclip", ["-selection", "clipboard", "-out"], { timeout: 10_000 }, (error, stdout, stderr) =>
        error ? reject(new Error(`reading the clipboard: ${stderr || error.message}`)) : resolve(stdout),
      ),
    );
  }

  // The program's own process (the one started with this data folder). A child it has
  // forked and not yet turned into another program (the engine's processes start so)
  // still shows the program's file and environment for a moment: it is not counted.
  programPids() {
    const pids = processesOf(this.marker, desktopProgram).map((p) => p.pid);
    return pids.filter((pid) => !pids.includes(parentOf(pid)));
  }

  // The web processes of the program: the engine that runs its page.
  webProcessPids() {
    const pids = this.programPids();
    if (pids.length !== 1) throw new Error(`expected one running program, found ${pids.length}`);
    return childrenNamed(pids[0], "WebKitWebProces");
  }

  // Ends the engine of the page at once, as a graphics driver's fault or the kernel's
  // out-of-memory killer would; the program itself runs on. Resolves once it is gone.
  async killWebProcess() {
    const engines = this.webProcessPids();
    if (engines.length !== 1) throw new Error(`expected one web process, found ${engines.length}`);
    process.kill(engines[0], "SIGKILL");
    await until(() => !this.webProcessPids().includes(engines[0]), "the killed web process to go", { timeoutMs: 10_000, everyMs: 20 });
    return engines[0];
  }

  // Waits until the driver has ended its session because the page's web process died;
  // the program has seen the end by then, as the driver learns it from the program.
  async driverLostPage() {
    await until(
      async () => {
        try {
          await this.session.call("GET", "/url", undefined, 5_000);
          return false;
        } catch (error) {
          return error.status === 404;
        }
      },
      "the driver to end its session with the dead page",
      { timeoutMs: 10_000, everyMs: 50 },
    );
  }

  // Once the driver has lost the page: drives the window through a session of a new
  // driver.
  async reattach() {
    await this.driverLostPage();
    const [pid] = this.programPids();
    const inspector = readFileSync(`/proc/${pid}/environ`, "latin1")
      .split("\0")
      .find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="));
    await this.desktop.reattach(inspector.slice(inspector.indexOf("=") + 1));
  }

  // Ends the program at once, as a crash does. The web engine's own processes see their
  // program go and end as they would on a user's machine (writing out what they hold);
  // the driver, and whatever is left after a long wait, go last.
  async kill() {
    const pids = this.programPids();
    if (pids.length !== 1) throw new Error(`expected one running program, found ${pids.length}`);
    process.kill(pids[0], "SIGKILL");
    await until(() => this.programPids().length === 0, "the killed program to go");
    try {
      await until(
        () => processesOf(this.marker).every((p) => p.name === "WebKitWebDriver"),
        "the web engine's processes to end",
        { timeoutMs: 60_000 },
      );
    } catch {
      // Whatever is still running goes with the driver's process group.
    }
    await this.desktop.close();
  }

  // The close button; resolves with the program's exit code.
  async requestClose() {
    const code = await closeThroughWindow(this.desktop);
    await this.desktop.close();
    return code;
  }

  // Ends the window however it stands (a test that failed half-way included).
  async dispose() {
    for (const pid of this.programPids()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    await this.desktop.close();
  }
}
