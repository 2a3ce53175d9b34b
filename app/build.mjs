// Builds the web UI into one HTML page, one script bundle and one style sheet whose
// names carry a content tag. The page holds no inline script or style: the content
// security policy allows only the bundle's own hash and files of the app origin.
//
// usage: node build.mjs <output folder>
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { generateContract } from "./contract-gen.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = path.resolve(process.argv[2] ?? "dist");

// The contract constants and validators come from the manifest of this build.
await generateContract();

await rm(outdir, { recursive: true, force: true });
await mkdir(path.join(outdir, "assets"), { recursive: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: { index: "src/main.ts", "index-style": "src/styles.css" },
  bundle: true,
  format: "esm",
  target: ["es2022"],
  minify: true,
  legalComments: "none",
  charset: "utf8",
  outdir: path.join(outdir, "assets"),
  entryNames: "[name]-[hash]",
  metafile: true,
  write: true,
  logLevel: "warning",
});

let script = null;
let style = null;
for (const file of Object.keys(result.metafile.outputs)) {
  const rel = "/" + path.relative(outdir, path.resolve(here, file)).split(path.sep).join("/");
  if (rel.endsWith(".js")) script = rel;
  else if (rel.endsWith(".css")) style = rel.replace("/index-style-", "/index-");
}
if (!script || !style) throw new Error("the web UI build made no script bundle or no style sheet");

// The content security policy forbids eval and new Function; a bundle that needs them
// would fail in the window only at run time.
const bundleText = await readFile(path.join(outdir, script.slice(1)), "utf8");
if (/\beval\s*\(|\bnew\s+Function\b/.test(bundleText)) throw new Error("the script bundle uses eval or new Function");

// esbuild names the style entry apart from the script entry; both files are called
// index-<tag> in the table.
const builtStyle = Object.keys(result.metafile.outputs).find((f) => f.endsWith(".css"));
if (builtStyle) {
  const from = path.resolve(here, builtStyle);
  const to = path.join(outdir, style.slice(1));
  if (from !== to) {
    await writeFile(to, await readFile(from));
    await rm(from);
  }
}

const template = await readFile(path.join(here, "index.html"), "utf8");
const page = template.replace("%SCRIPT%", script).replace("%STYLE%", style);
if (page.includes("%SCRIPT%") || page.includes("%STYLE%")) throw new Error("index.html placeholders left over");
await writeFile(path.join(outdir, "index.html"), page);
