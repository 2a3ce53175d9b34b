// norva-command-host of the dev build (build/dev): the program's real command table
// without a window, over its JSON lines, for tests that need the native side (keys,
// the credential store) beside or instead of the window.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./world-config.mjs";

export const hostProgram = process.env.NORVA_WORLD_COMMAND_HOST ?? path.join(repoRoot, "build/dev/norva-command-host");

// The command host over its JSON lines, one request at a time.
export class CommandHost {
  constructor(program) {
    this.child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.pending = new Map();
    this.nextId = 1;
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const reply = JSON.parse(line);
      const settle = this.pending.get(reply.id);
      if (!settle || "progress" in reply) return;
      this.pending.delete(reply.id);
      settle(reply);
    });
  }
  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }
  async ok(cmd, args) {
    const reply = await this.call(cmd, args);
    if ("err" in reply) throw new Error(`${cmd}: ${JSON.stringify(reply.err)}`);
    return reply.ok;
  }
  async close() {
    this.child.stdin.end();
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10_000);
    await ended;
    clearTimeout(timer);
  }
}
