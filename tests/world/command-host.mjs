// norva-command-host (build/dev) over its JSON lines, for the world's tests that drive the
// real command table: keys, signatures, envelopes and customer turns.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./world-config.mjs";

export const hostProgram = process.env.NORVA_WORLD_COMMAND_HOST ?? path.join(repoRoot, "build/dev/norva-command-host");

// The environment of a host whose per-user folders all lie below `home`.
export function privateHomeEnvironment(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
  };
}

// One host process; replies are matched to requests by id, progress lines are skipped.
// Calls still waiting when it dies get "command_host_exited", as the page's bridge would
// see a vanished native side.
export class CommandHost {
  constructor(program = hostProgram, { env = process.env } = {}) {
    this.child = spawn(program, [], { env, stdio: ["pipe", "pipe", "inherit"] });
    this.pending = new Map();
    this.nextId = 1;
    this.exited = new Promise((resolve) =>
      this.child.once("exit", () => {
        for (const settle of this.pending.values()) settle({ err: "command_host_exited" });
        this.pending.clear();
        resolve();
      }),
    );
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const reply = JSON.parse(line);
      const settle = this.pending.get(reply.id);
      if (!settle || "progress" in reply) return;
      this.pending.delete(reply.id);
      settle(reply);
    });
  }
  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }
  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      if (!this.running) return resolve({ err: "command_host_exited" });
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }
  async ok(cmd, args) {
    const reply = await this.call(cmd, args);
    if ("err" in reply) throw new Error(`${cmd}: ${JSON.stringify(reply.err)}`);
    return reply.ok;
  }
  // As the page's bridge answers: a native failure is thrown as its code, a plain text.
  async bridge(cmd, args) {
    const reply = await this.call(cmd, args);
    if ("err" in reply) throw reply.err;
    return reply.ok;
  }
  async kill() {
    this.child.kill("SIGKILL");
    await this.exited;
  }
  async close() {
    if (!this.running) return;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}
