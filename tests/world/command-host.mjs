// norva-command-host (build/dev) over its JSON lines, for the world's tests that drive the
// real command table: keys, signatures, envelopes and customer turns.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./world-config.mjs";

export const hostProgram = process.env.NORVA_WORLD_COMMAND_HOST ?? path.join(repoRoot, "build/dev/norva-command-host");

// One host process; replies are matched to requests by id, progress lines are skipped.
export class CommandHost {
  constructor(program = hostProgram) {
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
