// A small W3C WebDriver client over plain HTTP, enough for the browser tests: start the
// driver, open a session on our own window, run scripts, read elements, take
// screenshots. Every request has a time-out: a window that does not allow automation
// leaves a session request hanging.
import { spawn } from "node:child_process";
import net from "node:net";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`WebDriver ${status}: ${value?.error ?? ""} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

export class Driver {
  // Starts WebKitWebDriver on a free port of 127.0.0.1 in its own process group.
  // `env` adds to the environment the driver (and so the program it starts) inherits;
  // `target` ("address:port") is the inspector server of a program already running,
  // which the driver's session then drives in place of a program of its own.
  static async start({ program = "WebKitWebDriver", log = () => {}, env = {}, target = null } = {}) {
    const port = await freePort();
    const args = [`--port=${port}`, "--host=127.0.0.1", ...(target ? [`--target=${target}`] : [])];
    const child = spawn(program, args, {
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
      env: { ...process.env, ...env },
    });
    child.stdout.on("data", (d) => log(String(d)));
    child.stderr.on("data", (d) => log(String(d)));
    const driver = new Driver(`http://127.0.0.1:${port}`, child);
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null) throw new Error(`${program} ended with ${child.exitCode}`);
      try {
        const status = await driver.request("GET", "/status", undefined, 1000);
        if (status?.ready !== false) return driver;
      } catch {}
      await sleep(100);
    }
    driver.stop();
    throw new Error(`${program} did not answer on port ${port}`);
  }

  constructor(base, child) {
    this.base = base;
    this.child = child;
  }

  async request(method, path, body, timeoutMs = 30_000) {
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text).value : null;
    if (!res.ok) throw new WebDriverError(res.status, value);
    return value;
  }

  // A session whose browser is `binary` started with `args`; no browserName is sent (the
  // program names itself when automation starts).
  async session(binary, args = [], timeoutMs = 60_000) {
    const value = await this.request(
      "POST",
      "/session",
      { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } },
      timeoutMs,
    );
    return new Session(this, value.sessionId, value.capabilities);
  }

  // A session on the program the driver was started with as its target.
  async targetSession(timeoutMs = 60_000) {
    const value = await this.request("POST", "/session", { capabilities: { alwaysMatch: {} } }, timeoutMs);
    return new Session(this, value.sessionId, value.capabilities);
  }

  // Ends the driver's whole process group (the driver and anything it left running).
  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        process.kill(-this.child.pid, "SIGKILL");
      } catch {}
    }
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  call(method, path, body, timeoutMs) {
    return this.driver.request(method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  url() {
    return this.call("GET", "/url");
  }
  title() {
    return this.call("GET", "/title");
  }
  // The script body runs as a function; its return value comes back as JSON.
  execute(script, args = []) {
    return this.call("POST", "/execute/sync", { script, args });
  }
  // The script body calls arguments[arguments.length - 1] with its result.
  executeAsync(script, args = [], timeoutMs = 30_000) {
    return this.call("POST", "/execute/async", { script, args }, timeoutMs);
  }
  async find(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT];
  }
  // Scrolls the element to the middle of its scrolling box first, as a user would: the
  // driver scrolls only elements outside the window, not those that a fixed part of the
  // page (a footer below a scrolling area) covers.
  async click(element) {
    await this.execute(`arguments[0].scrollIntoView({ block: "center", inline: "nearest" });`, [{ [ELEMENT]: element }]);
    return this.call("POST", `/element/${element}/click`, {});
  }
  clear(element) {
    return this.call("POST", `/element/${element}/clear`, {});
  }
  // Types into a field as the keyboard does (after what it holds).
  type(element, text) {
    return this.call("POST", `/element/${element}/value`, { text });
  }
  text(element) {
    return this.call("GET", `/element/${element}/text`);
  }
  attribute(element, name) {
    return this.call("GET", `/element/${element}/attribute/${encodeURIComponent(name)}`);
  }
  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }
  // Polls `script` until it returns a truthy value.
  async waitFor(script, timeoutMs = 20_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.execute(script);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await sleep(100);
    }
  }
  close() {
    return this.driver.request("DELETE", `/session/${this.id}`, undefined, 15_000);
  }
}
