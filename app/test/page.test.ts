// The page and the scripts against each other: markup is never built from text, the
// page carries no inline script, style or handler, and every element the scripts look
// up by id exists in the page exactly once.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { appDir } from "./paths";

const page = readFileSync(path.join(appDir, "index.html"), "utf8");
const styles = readFileSync(path.join(appDir, "src/styles.css"), "utf8");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) return sources(file);
    return file.endsWith(".ts") ? [file] : [];
  });
}

const scriptFiles = sources(path.join(appDir, "src"));

function pageIds(): string[] {
  return [...page.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]!);
}

test("no script builds markup from text", () => {
  const forbidden = /\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/;
  const offenders = scriptFiles.filter((file) => forbidden.test(readFileSync(file, "utf8")));
  assert.deepEqual(offenders, []);
});

test("the page carries no inline script, style or handler attribute", () => {
  const rules: [string, RegExp][] = [
    ["inline script", /<script(?![^>]*\bsrc=)[^>]*>/i],
    ["style element", /<style\b/i],
    ["style attribute", /\sstyle\s*=/i],
    ["handler attribute", /\son[a-z]+\s*=/i],
    ["javascript: address", /javascript:/i],
  ];
  for (const [name, rule] of rules) assert.equal(rule.test(page), false, name);
});

test("every id appears once in the page", () => {
  const seen = new Map<string, number>();
  for (const id of pageIds()) seen.set(id, (seen.get(id) ?? 0) + 1);
  assert.deepEqual(
    [...seen].filter(([, n]) => n > 1).map(([id]) => id),
    [],
  );
});

test("every id the scripts look up exists in the page", () => {
  const ids = new Set(pageIds());
  const used = new Set<string>();
  for (const file of scriptFiles) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/(?:byId|getElementById|formById|buttonById|onSubmit|queuedButton|locked)(?:<[^>]*>)?\(\s*"([^"]+)"/g)) used.add(m[1]!);
    for (const m of text.matchAll(/querySelector(?:All)?(?:<[^>]*>)?\(\s*"#([A-Za-z0-9_-]+)"/g)) used.add(m[1]!);
  }
  assert.ok(used.size > 0, "the scripts look up no ids");
  assert.deepEqual(
    [...used].filter((id) => !ids.has(id)),
    [],
  );
});

test("hidden outranks every display rule and links that open a new window carry rel", () => {
  assert.match(styles, /\[hidden\]\s*\{\s*display:\s*none\s*!important;?\s*\}/);
  for (const m of page.matchAll(/<a\b[^>]*>/g)) {
    if (!/target="_blank"/.test(m[0])) continue;
    assert.match(m[0], /rel="[^"]*noreferrer[^"]*"/, m[0]);
  }
});

test("exactly the configuration screen is visible at load", () => {
  const screens = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result"];
  const visible = screens.filter((id) => {
    const tag = new RegExp(`<[a-z]+\\b[^>]*\\sid="${id}"[^>]*>`).exec(page);
    assert.ok(tag, id);
    return !/\shidden(?:[\s>=]|$)/.test(tag[0]);
  });
  assert.deepEqual(visible, ["configuration-panel"]);
});

// The modules and the relative imports of each, as paths under src without extension.
function importGraph(): Map<string, string[]> {
  const src = path.join(appDir, "src");
  const graph = new Map<string, string[]>();
  for (const file of scriptFiles) {
    const from = path.relative(src, file).replace(/\.ts$/, "");
    const targets = [...readFileSync(file, "utf8").matchAll(/^(?:import|export)[^;]*?from\s+"(\.[^"]+)"/gms)].map((m) => {
      const target = path.join(path.dirname(from), m[1]!);
      return scriptFiles.some((f) => path.relative(src, f) === `${target}.ts`) ? target : path.join(target, "index");
    });
    graph.set(from, targets);
  }
  return graph;
}

test("imports run one way: no module reaches itself again through its imports", () => {
  const graph = importGraph();
  const circles: string[] = [];
  const state = new Map<string, "open" | "done">();
  const visit = (node: string, trail: string[]) => {
    if (state.get(node) === "done") return;
    if (state.get(node) === "open") {
      circles.push([...trail.slice(trail.indexOf(node)), node].join(" -> "));
      return;
    }
    state.set(node, "open");
    for (const next of graph.get(node) ?? []) visit(next, [...trail, node]);
    state.set(node, "done");
  };
  for (const node of graph.keys()) visit(node, []);
  assert.deepEqual(circles, []);
});

test("the workers import nothing of the controller, the connect flow, the cases or the screens", () => {
  const layers = /^(controller|connect|cases|account|ui|update)\//;
  const reaching = [...importGraph()]
    .filter(([from]) => from.startsWith("workers/"))
    .flatMap(([from, targets]) => targets.filter((t) => layers.test(t)).map((t) => `${from} -> ${t}`));
  assert.deepEqual(reaching, []);
});
