// The page as the real engine draws it in the desktop window: what a user sees at load
// (held there by keeping the account configuration request waiting), the `hidden`
// attribute beating every display rule at both layouts, and the two layouts themselves,
// with a screenshot of each kept as an artifact.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { inWorld, world } from "./control.mjs";
import { forgetStoredSession } from "./ui-steps.mjs";
import { openDesktopWindow } from "./window.mjs";

const POSITIONING =
  "NORVA assists with Maltese VAT research and analysis and produces a source-backed research memorandum. It does not make the professional tax decision, file a return or replace the judgment of the user or their tax professional.";
const AI_NOTICE = "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.";

// The texts the engine draws, as written in the page (before any text transform), in
// document order.
const visibleTexts = `
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\\s+/g, " ").trim();
    if (!text) continue;
    range.selectNodeContents(node);
    if (range.getClientRects().length > 0) texts.push(text);
  }
  return texts;`;

// Every element of the page, given the hidden attribute in turn: those the engine
// still draws (a display rule beating `hidden`) come back as "tag#id.classes".
const drawnWhenHidden = `
  const drawn = [];
  for (const el of document.body.querySelectorAll("*")) {
    const had = el.hidden;
    el.hidden = true;
    if (getComputedStyle(el).display !== "none") drawn.push(el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + "." + [...el.classList].join("."));
    el.hidden = had;
  }
  // Every class the style sheet names, on a hidden element of each kind in the workspace.
  const classes = new Set();
  const walk = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules) walk(rule.cssRules);
      for (const m of (rule.selectorText ?? "").matchAll(/\\.([A-Za-z0-9_-]+)/g)) classes.add(m[1]);
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  const host = document.querySelector(".workspace");
  for (const cls of classes) {
    for (const tag of ["div", "section", "p", "a", "button", "form", "label", "li", "details", "span"]) {
      const el = document.createElement(tag);
      el.className = cls;
      el.hidden = true;
      host.append(el);
      if (getComputedStyle(el).display !== "none") drawn.push(tag + "." + cls + " (probe)");
      el.remove();
    }
  }
  return { drawn, classes: classes.size };`;

// Where the main parts of the frame are drawn, and which of them show.
const layout = `
  const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
  const shown = (sel) => document.querySelector(sel).getClientRects().length > 0;
  return {
    sidebar: box(".journey-sidebar"),
    workspace: box(".workspace"),
    notice: shown(".journey-sidebar .notice"),
    sidebarEyebrow: shown(".journey-sidebar .eyebrow"),
    subtitle: shown(".product-subtitle"),
    headingKind: shown(".workspace-heading .workspace-kind"),
    steps: [...document.querySelectorAll("#journey-steps li")].map((li) => li.getBoundingClientRect().top),
  };`;

async function waitUntil(condition, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function pngSize(png) {
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

describe("the page in the desktop window", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let desktop;
  let session;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    // Start-up stops at the account configuration until the test lets it go on.
    await world.script("service", "GET /v1/account/configuration", { pass: true, hold: "configuration" });
    desktop = await openDesktopWindow();
    session = desktop.session;
  });

  after(async () => {
    await desktop?.close();
  });

  it("shows the frame, the two steps and the configuration screen at load, then the first screen switch", async () => {
    await session.waitFor("return document.documentElement.dataset.bridge === 'ready'");
    await waitUntil(async () => (await world.log("service")).some((e) => e.path === "/v1/account/configuration"));
    try {
      await atLoad();
    } finally {
      await world.release("service", "configuration");
    }
    await session.waitFor("return document.body.dataset.screen === 'sign-in-panel'");
    assert.deepEqual(
      await session.execute(
        `return [document.getElementById("execution-summary").innerText, document.getElementById("connection-status").innerText];`,
      ),
      ["No AI account connected", "Not connected"],
    );
  });

  async function atLoad() {
    assert.deepEqual(await session.execute(visibleTexts), [
      // The brand: its mark and the rest of the name.
      "NO",
      "RVA",
      "Maltese VAT research",
      "Sign in to get started",
      "Your research",
      "Sign in",
      "Connect your account",
      "AI-powered research",
      POSITIONING,
      "Welcome to NORVA",
      "Professional workspace",
      "Installation check",
      "Getting your workspace ready",
      "NORVA is checking the connection to your service. If this screen remains visible, contact support.",
      AI_NOTICE,
      "Settings",
    ]);
    const parts = await session.execute(`
      const alert = document.getElementById("alert");
      return {
        steps: [...document.querySelectorAll("#journey-steps li")].map((li) => [li.dataset.step, li.classList.contains("active")]),
        screens: [...document.querySelectorAll("section.card")].filter((s) => s.getClientRects().length > 0).map((s) => s.id),
        alertText: alert.textContent,
        alertHeight: alert.getBoundingClientRect().height,
        screen: document.body.dataset.screen,
      };`);
    assert.deepEqual(parts, {
      steps: [
        ["sign_in", true],
        ["connector_setup", false],
      ],
      screens: ["configuration-panel"],
      alertText: "",
      alertHeight: 0,
      screen: "configuration-panel",
    });
    // The settings menu holds only "Check for updates" until someone signs in.
    await session.execute(`document.querySelector("#workspace-settings > summary").click();`);
    assert.deepEqual(
      await session.waitFor(`
        const menu = document.getElementById("workspace-settings");
        if (!menu.open) return null;
        return [...menu.querySelectorAll("button")].filter((b) => b.getClientRects().length > 0).map((b) => b.innerText.trim());`),
      ["Check for updates"],
    );
    await session.execute(`document.querySelector("#workspace-settings > summary").click();`);
  }

  // Up to 800 px the sidebar's notice goes; up to 760 px the sidebar moves above the
  // workspace with its steps in one row, and the secondary texts go.
  const wide = { beside: true, notice: true, sidebarEyebrow: true, subtitle: true, headingKind: true, stepsInRow: false };
  for (const [width, height, name, expected] of [
    [1100, 760, "ui-1100x760", wide],
    [780, 760, "ui-780-wide", { ...wide, notice: false }],
    [700, 760, "ui-700-wide", { beside: false, notice: false, sidebarEyebrow: false, subtitle: false, headingKind: false, stepsInRow: true }],
  ]) {
    it(`keeps hidden elements hidden and lays the frame out at ${width} px (screenshot ${name}.png)`, async () => {
      await session.waitFor("return document.documentElement.dataset.startup === 'done'");
      assert.deepEqual(await desktop.setSize(width, height), [width, height]);
      const { drawn, classes } = await session.execute(drawnWhenHidden);
      assert.deepEqual(drawn, []);
      assert.ok(classes > 20, `the style sheet names ${classes} classes`);

      const seen = await session.execute(layout);
      const beside = seen.sidebar.right <= seen.workspace.left && seen.sidebar.top === seen.workspace.top;
      const above = seen.sidebar.bottom <= seen.workspace.top;
      assert.ok(beside !== above, JSON.stringify(seen));
      assert.deepEqual(
        {
          beside,
          notice: seen.notice,
          sidebarEyebrow: seen.sidebarEyebrow,
          subtitle: seen.subtitle,
          headingKind: seen.headingKind,
          stepsInRow: seen.steps[0] === seen.steps[1],
        },
        expected,
      );
      const png = await desktop.screenshot(name);
      assert.deepEqual(pngSize(png), [width, height]);
    });
  }
});
