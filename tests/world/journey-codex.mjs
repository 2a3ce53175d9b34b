// The Codex side of the journey: the stand-in of the Responses API that the real Codex
// CLI streams from (tests/sidecar/stand_in_responses.py), the CLI's home in the
// program's data folder pointed at it, and a sign-in of the CLI stored in the
// session's Secret Service, so that the sidecar reports the user signed in.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { desktopProgram } from "./window.mjs";
import { repoRoot } from "./world-config.mjs";

// The CLI and the sidecar the build places beside the program.
export const codexProgram = path.join(path.dirname(desktopProgram), "codex");
export const sidecarProgram = path.join(path.dirname(desktopProgram), "norva-codex-sidecar");

export function codexHome(dataHome) {
  return path.join(dataHome, "NORVA", "codex", "home");
}

// The stand-in server with `steps` (one per model request, the last repeating); stop()
// ends it. `requests()` reads the bodies it received.
export async function startStandIn(dir, steps) {
  const logDir = path.join(dir, "stand-in-log");
  mkdirSync(logDir, { recursive: true });
  const scriptFile = path.join(dir, "stand-in-script.json");
  writeFileSync(scriptFile, JSON.stringify(steps));
  const child = spawn("/usr/bin/python3", [path.join(repoRoot, "tests/sidecar/stand_in_responses.py"), scriptFile, logDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the stand-in ended with ${code} before it listened`)));
    readline.createInterface({ input: child.stdout }).once("line", (line) => resolve(Number(line)));
  });
  return {
    port,
    requests() {
      return readdirSync(logDir)
        .filter((f) => /^request-\d+\.json$/.test(f))
        .map((f) => JSON.parse(readFileSync(path.join(logDir, f), "utf8")))
        .filter((r) => r.path.endsWith("/responses"));
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await ended;
      clearTimeout(timer);
    },
  };
}

// A model answer of the stand-in: the final message of a turn whose schema asks for
// {"answer": string}.
export function answerStep(answer, inputTokens = 120, outputTokens = 15) {
  return { kind: "message", text: JSON.stringify({ answer }), input_tokens: inputTokens, output_tokens: outputTokens };
}

// Points the CLI of the program's data folder at the stand-in: private folders as the
// sidecar keeps them, and a config that names the stand-in as the model provider.
export function serveCodexHome(dataHome, port) {
  const home = codexHome(dataHome);
  for (const dir of [path.join(dataHome, "NORVA"), path.join(dataHome, "NORVA", "codex"), home]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(home, "config.toml"),
    [
      'model_provider = "stand_in"',
      "[model_providers.stand_in]",
      'name = "Stand-in"',
      `base_url = "http://127.0.0.1:${port}/v1"`,
      'wire_api = "responses"',
      "request_max_retries = 0",
      "stream_max_retries = 0",
      "",
    ].join("\n"),
    { mode: 0o600 },
  );
}

// Signs the CLI in with an API key, kept in the session's Secret Service as the
// sidecar has it keep every sign-in.
export async function signInCodexWithApiKey(dataHome, key) {
  if (!existsSync(codexProgram)) throw new Error(`${codexProgram} is missing: build the world tree's norva-codex-sidecar target`);
  const env = { CODEX_HOME: codexHome(dataHome), HOME: dataHome, PATH: "/usr/bin:/bin", LANG: "C.UTF-8" };
  for (const name of ["DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) if (process.env[name]) env[name] = process.env[name];
  const run = (args, input) =>
    new Promise((resolve) => {
      const child = execFile(codexProgram, ["-c", 'cli_auth_credentials_store="keyring"', ...args], { env, timeout: 60_000 }, (error, stdout, stderr) =>
        resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
      );
      child.stdin.end(input ?? "");
    });
  const login = await run(["login", "--with-api-key"], `${key}\n`);
  if (login.code !== 0) throw new Error(`codex login --with-api-key: ${login.stderr}`);
  const status = await run(["login", "status"]);
  if (status.code !== 0) throw new Error(`codex login status after the sign-in: ${status.stderr}`);
}
