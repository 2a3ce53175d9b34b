// Stands in for the window: the page's message handler is wired to a real
// norva-command-host process (JSON lines), so the bridges run against the program's own
// command table. Import this module before any bridge module.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { repoDir } from "./paths";

const global = globalThis as unknown as { window?: unknown };
if (!global.window) global.window = globalThis;

export function commandHostPath(): string | null {
  const configured = process.env.NORVA_COMMAND_HOST;
  if (configured) {
    if (!existsSync(configured)) throw new Error(`NORVA_COMMAND_HOST names no file: ${configured}`);
    return configured;
  }
  for (const tree of ["dev", "asan"]) {
    const candidate = path.join(repoDir, "build", tree, "norva-command-host");
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

// The host needs a Secret Service; scripts/headless-session.sh provides one. A host named
// by NORVA_COMMAND_HOST (as the test script does) is never skipped.
export function hostSkipReason(): string | null {
  if (process.env.NORVA_COMMAND_HOST) return null;
  if (!commandHostPath()) return "no norva-command-host built (build/dev or NORVA_COMMAND_HOST)";
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) return "no D-Bus session (run inside scripts/headless-session.sh)";
  return null;
}

interface Pending {
  resolve: (raw: string) => void;
  channel: number | null;
}

export class CommandHost {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly home: string;
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;
  readonly sent: { cmd: string; args: unknown }[] = [];
  private readonly exited: Promise<number | null>;

  constructor() {
    const host = commandHostPath();
    if (!host) throw new Error("no command host");
    this.home = mkdtempSync(path.join(os.tmpdir(), "norva-bridge-home-"));
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_DOCUMENTS_DIR: path.join(this.home, "Documents"),
    };
    // A linked copy of the host in a folder of its own: beside the built one sits the real
    // Codex sidecar, whose sign-in would wait minutes for a browser. Here the Codex commands
    // find no sidecar and answer at once, which is all an argument check needs.
    const program = path.join(this.home, "bin", "norva-command-host");
    mkdirSync(path.dirname(program));
    try {
      linkSync(host, program);
    } catch {
      copyFileSync(host, program);
    }
    this.child = spawn(program, [], { env, stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.resume();
    // A command that ends the program (close_interactive_app) gets no reply: every call
    // still waiting settles with an error instead of hanging the test.
    this.exited = new Promise((resolve) =>
      this.child.on("exit", (code) => {
        for (const pending of this.pending.values()) pending.resolve(JSON.stringify({ ok: false, error: "command_host_exited" }));
        this.pending.clear();
        resolve(code);
      }),
    );
    this.child.stdin.on("error", () => {});
    createInterface({ input: this.child.stdout }).on("line", (line) => this.onLine(line));
    const handler = { postMessage: (message: unknown) => this.post(message) };
    (globalThis as unknown as { webkit: unknown }).webkit = { messageHandlers: { norva: handler } };
  }

  private onLine(line: string): void {
    const reply = JSON.parse(line) as { id: number; ok?: unknown; err?: unknown; progress?: unknown };
    const pending = this.pending.get(reply.id);
    if (!pending) return;
    if ("progress" in reply) {
      const ipc = (globalThis as unknown as { __NORVA_IPC__?: { deliver(id: number, m: string): void } }).__NORVA_IPC__;
      if (pending.channel !== null) ipc?.deliver(pending.channel, JSON.stringify(reply.progress));
      return;
    }
    this.pending.delete(reply.id);
    pending.resolve(JSON.stringify("err" in reply ? { ok: false, error: reply.err } : { ok: true, value: reply.ok }));
  }

  private post(message: unknown): Promise<string> {
    const { cmd, args } = (typeof message === "string" ? JSON.parse(message) : message) as { cmd: string; args: Record<string, unknown> };
    this.sent.push({ cmd, args });
    const id = this.nextId++;
    let channel: number | null = null;
    for (const value of Object.values(args)) {
      if (typeof value === "string" && value.startsWith("__CHANNEL__:")) channel = Number(value.slice("__CHANNEL__:".length));
    }
    return new Promise((resolve) => {
      this.pending.set(id, { resolve, channel });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // End of input is the window closing: the host exits.
  async close(): Promise<number | null> {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 20_000);
    const code = await this.exited;
    clearTimeout(timer);
    rmSync(this.home, { recursive: true, force: true });
    return code;
  }
}
