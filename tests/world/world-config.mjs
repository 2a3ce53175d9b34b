// Where the fakes of the test world live: the origins compiled into the program (read
// from the same source files the build reads, so the world follows a changed default),
// each host on its own loopback address so that every fake can listen on port 443.
//
//   node tests/world/world-config.mjs hosts   prints the hosts file of the world
//   node tests/world/world-config.mjs names   prints "<fake> <host> <address>" lines
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function cacheDefault(file, variable) {
  const text = readFileSync(path.join(repoRoot, file), "utf8");
  const match = new RegExp(`set\\(${variable}\\s+"([^"]+)"`).exec(text);
  if (!match) throw new Error(`${file} sets no ${variable}`);
  return match[1];
}

function constant(file, name) {
  const text = readFileSync(path.join(repoRoot, file), "utf8");
  const match = new RegExp(`${name}\\s*=\\s*"([^"]+)"`).exec(text);
  if (!match) throw new Error(`${file} defines no ${name}`);
  return match[1];
}

// A build configured for another deployment passes its values through the environment.
export const serviceOrigin =
  process.env.NORVA_WORLD_SERVICE_ORIGIN ?? cacheDefault("src/shell/build_values.cmake", "NORVA_SERVICE_ORIGIN");
export const authUrl =
  process.env.NORVA_WORLD_AUTH_URL ?? cacheDefault("src/shell/build_values.cmake", "NORVA_SUPABASE_URL");
export const authAnonKey = cacheDefault("src/shell/build_values.cmake", "NORVA_SUPABASE_ANON_KEY");
export const providerOrigin = constant("src/connectors/chat_completions.hpp", "kOpenaiOrigin");
// The page's own origin: the custom scheme the window serves the web UI from.
export const appOrigin = "norva://app.localhost";
export const manifestPath = path.join(repoRoot, "contract/desktop-contract-manifest.json");

export const fakes = [
  { name: "service", host: new URL(serviceOrigin).hostname, address: "127.0.0.2" },
  { name: "auth", host: new URL(authUrl).hostname, address: "127.0.0.3" },
  { name: "provider", host: new URL(providerOrigin).hostname, address: "127.0.0.4" },
];

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const what = process.argv[2];
  if (what === "hosts") {
    const lines = ["127.0.0.1 localhost", "::1 localhost"];
    for (const f of fakes) lines.push(`${f.address} ${f.host}`);
    process.stdout.write(lines.join("\n") + "\n");
  } else if (what === "names") {
    for (const f of fakes) process.stdout.write(`${f.name} ${f.host} ${f.address}\n`);
  } else {
    process.stderr.write("usage: world-config.mjs hosts|names\n");
    process.exit(2);
  }
}
