// The session's gnome-keyring (started by scripts/headless-session.sh), stopped and
// started again on the same keyring files: locked, as when the daemon ends and comes
// back without the user's password, or unlocked with the session's password, as the
// session started it. A test that locks it unlocks it again before it ends: the files
// after it use the same keyring.
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";

import { until } from "./journey-window.mjs";

const PASSWORD = "norva-test-password";
const SERVICE = "org.freedesktop.secrets";

// The process that serves the Secret Service on the session bus, or null.
function servingPid() {
  try {
    const out = execFileSync(
      "gdbus",
      ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", SERVICE],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
    );
    return Number(/uint32 (\d+)/.exec(out)[1]);
  } catch {
    return null;
  }
}

async function stop() {
  const pid = servingPid();
  if (pid === null) return;
  process.kill(pid, "SIGTERM");
  await until(() => servingPid() === null && !existsSync(`/proc/${pid}`), "the keyring daemon to end", { timeoutMs: 20_000, everyMs: 50 });
}

// Starts the daemon again, `locked` or unlocked; resolves once it serves on the bus.
export async function restartKeyring({ locked }) {
  await stop();
  if (locked) {
    // Without its password it loads the login keyring locked. It stays this test's child
    // until the next restart ends it.
    spawn("gnome-keyring-daemon", ["--foreground", "--components=secrets"], { stdio: "ignore", detached: true }).unref();
  } else {
    execFileSync("gnome-keyring-daemon", ["--unlock", "--components=secrets", "--daemonize"], { input: PASSWORD, stdio: ["pipe", "ignore", "ignore"] });
  }
  await until(() => servingPid() !== null, "the keyring daemon on the bus", { timeoutMs: 20_000, everyMs: 50 });
}
