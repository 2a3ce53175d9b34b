// Runs the web UI's tests: generates the contract modules, bundles every test/*.test.ts
// with esbuild into a temporary folder under node_modules (so that npm packages, left
// outside the bundles, resolve) and hands the bundles to `node --test`.
//
// usage: node test/run.mjs [name filter]
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdir, mkdtemp, readdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { generateContract } from "../contract-gen.mjs";

const app = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
await generateContract();

const filter = process.argv[2] ?? "";
const tests = (await readdir(path.join(app, "test")))
  .filter((name) => name.endsWith(".test.ts") && name.includes(filter))
  .sort();
if (tests.length === 0) throw new Error("no test files matched");

const cache = path.join(app, "node_modules", ".cache");
await mkdir(cache, { recursive: true });
const outdir = await mkdtemp(path.join(cache, "norva-tests-"));
let status = 1;
try {
  await build({
    absWorkingDir: app,
    entryPoints: tests.map((name) => path.join("test", name)),
    bundle: true,
    packages: "external",
    platform: "node",
    format: "esm",
    target: ["node20"],
    outdir,
    outExtension: { ".js": ".mjs" },
    sourcemap: "inline",
    logLevel: "warning",
  });
  const files = tests.map((name) => path.join(outdir, name.replace(/\.ts$/, ".mjs")));
  const result = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], {
    stdio: "inherit",
    env: { ...process.env, NORVA_APP_DIR: app },
  });
  status = result.status ?? 1;
} finally {
  await rm(outdir, { recursive: true, force: true });
}
process.exit(status);
