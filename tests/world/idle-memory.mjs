// Figures, not a test: the desktop program's private memory (Private_Clean +
// Private_Dirty of /proc/PID/smaps_rollup) while a user stays signed in and connected
// with an OpenAI API key and does nothing, so that only the two workers poll the fake
// service. A sample every minute; also the service requests and the page's native
// commands of each minute.
//
//   scripts/test-world.sh node tests/world/idle-memory.mjs [minutes, default 11]
//
// NORVA_WORLD_DESKTOP and NORVA_WORLD_COMMAND_HOST name other programs, as for the tests.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { accountOwner, inWorld, world } from "./control.mjs";
import { JourneyWindow } from "./journey-window.mjs";
import { connectWithApiKey, forgetStoredSession, signInThroughForm } from "./ui-steps.mjs";
import { desktopProgram } from "./window.mjs";

const minutes = Number(process.argv[2] ?? 11);
if (!inWorld) throw new Error("run it through scripts/test-world.sh");

function privateKiB(pid) {
  let total = 0;
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").split("\n")) {
    const m = /^Private_(?:Clean|Dirty):\s+(\d+) kB/.exec(line);
    if (m) total += Number(m[1]);
  }
  return total;
}

// The same by kind of mapping, and the number of threads: what a change of the total
// came from. "heap" is the brk heap, "anon" other anonymous memory (malloc's arenas of
// other threads, thread stacks), "file" pages of files that only this process maps,
// mostly of libraries (its clean ones come and go as the system pages them in and out).
function privateByKind(pid) {
  const kinds = { heap: 0, anon: 0, file: 0 };
  let kind = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1];
      kind = name === "[heap]" ? "heap" : name === "" ? "anon" : name.startsWith("[") ? null : "file";
      continue;
    }
    const m = /^Private_(?:Clean|Dirty):\s+(\d+) kB/.exec(line);
    if (m && kind) kinds[kind] += Number(m[1]);
  }
  const threads = Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  return { ...kinds, threads };
}

const mib = (kib) => (kib / 1024).toFixed(1);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const root = mkdtempSync(path.join(os.tmpdir(), "norva-idle-memory-"));
let win;
try {
  await world.reset();
  await forgetStoredSession();
  const user = await accountOwner("Idle Memory Ltd");
  win = await JourneyWindow.open({ dataHome: path.join(root, "data"), home: root, shots: { count: 0 }, label: "idle" });
  await signInThroughForm(win.desktop, user);
  await connectWithApiKey(win);
  await win.waitForScreen("case-panel");
  // Counts the page's native commands by name from here on. The handler is held by the
  // page, or the engine may drop it with the counting method and hand out a fresh one.
  await win.execute(`
    window.__commands = {};
    const handler = window.webkit.messageHandlers.norva;
    window.__countingHandler = handler;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      const cmd = typeof message === "string" ? JSON.parse(message).cmd : message.cmd;
      window.__commands[cmd] = (window.__commands[cmd] ?? 0) + 1;
      return post(message);
    };`);
  const [pid] = win.programPids();
  process.stdout.write(`${desktopProgram}, pid ${pid}, ${minutes} idle minutes\n`);
  process.stdout.write("minute  private MiB  change MiB  (heap anon file MiB, threads)  service requests  native commands\n");
  const first = privateKiB(pid);
  let requests = (await world.log("service")).length;
  for (let minute = 0; minute <= minutes; minute += 1) {
    if (minute > 0) await sleep(60_000);
    const now = privateKiB(pid);
    const log = (await world.log("service")).length;
    const commands = await win.execute("const c = window.__commands; window.__commands = {}; return c;");
    const listed = Object.entries(commands)
      .sort()
      .map(([k, v]) => `${k} ${v}`)
      .join(", ");
    const by = privateByKind(pid);
    const parts = `(${mib(by.heap)} ${mib(by.anon)} ${mib(by.file)}, ${by.threads})`;
    process.stdout.write(
      `${String(minute).padStart(6)}  ${mib(now).padStart(11)}  ${((now - first) / 1024).toFixed(2).padStart(10)}  ${parts.padStart(29)}  ${String(log - requests).padStart(16)}  ${listed}\n`,
    );
    requests = log;
  }
} finally {
  await win?.dispose();
  rmSync(root, { recursive: true, force: true });
  await forgetStoredSession();
}
