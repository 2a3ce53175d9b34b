// Start-up of the web UI in the real window, with the program's own arguments: a
// recorded journey always ends as a start-up failure, recorded and closed with exit
// code 1; a stored session skips the sign-in screen after a restart; a contract the
// service does not share stops start-up on the configuration screen.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { accountOwner, inWorld, world } from "./control.mjs";
import { closeThroughWindow, forgetStoredSession, signInThroughForm, waitForState } from "./ui-steps.mjs";
import { openDesktopWindow, runDesktopToExit } from "./window.mjs";
import { authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";
const sha = (seed) => crypto.createHash("sha256").update(seed).digest("hex");

// A recorded journey configuration that the program accepts for this build.
function journeyConfiguration() {
  const question = "Is VAT due on this supply?";
  const steps = Array.from({ length: 30 }, (_, i) => ({ step: i + 1 }));
  const boundaries = steps.map((_, i) => ({
    ordinal: 30 - i,
    code: "backend_feedback_contract_update",
    source_normalized_request_sha256: sha(`source ${i}`),
    current_request_sha256: sha(`current ${i}`),
  }));
  return {
    question,
    connector_kind: "fake_local",
    service_origin: serviceOrigin,
    supabase_url: authUrl,
    supabase_anon_key: authAnonKey,
    recorded_pack: {
      schema_version: "norva-recorded-windows-journey-pack-v2",
      steps,
      pack_checksum_sha256: sha("pack"),
      regression_derivation: {
        schema_version: "norva-recorded-regression-derivation-v1",
        rebound_static_boundaries: boundaries,
        source_response_evidence_class: "codex_subscription_development",
        source_pack_checksum_sha256: sha("source pack"),
        request_set_checksum_sha256: sha("requests"),
      },
      recording_sources: ["recording-1"],
      expected_result: {
        initial_model_step_count: 30,
        targeted_repair_step_count: 0,
        initial_answer_text_sha256: sha("answer"),
        final_answer_text_sha256: sha("answer"),
      },
      evidence_class: "content_addressed_offline_regression",
      certification_eligible: false,
      production_activation_eligible: false,
      journey_question: question,
    },
  };
}

describe("start-up with journey arguments", { skip }, () => {
  let dir;
  const failureFile = () => path.join(process.env.XDG_DATA_HOME, "NORVA", "journey-failure.json");

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    dir = mkdtempSync(path.join(os.tmpdir(), "norva-journey-"));
    writeFileSync(path.join(dir, "journey.json"), JSON.stringify(journeyConfiguration()));
    writeFileSync(path.join(dir, "broken.json"), "{ not json");
  });

  after(() => rmSync(dir, { recursive: true, force: true }));

  const rows = [
    // The configuration is accepted by the shell, but the web UI refuses every journey.
    ["a journey configuration", () => ["--journey", path.join(dir, "journey.json")], "LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT"],
    ["a journey file that is missing", () => ["--journey", path.join(dir, "missing.json")], "journey_config_unavailable"],
    ["a journey file that is not JSON", () => ["--journey", path.join(dir, "broken.json")], "journey_config_invalid"],
    // The journey flag itself fails: the argument's own code takes the same path.
    ["--journey without its value", () => ["--journey"], "journey_argument_invalid"],
    ["--journey given twice", () => ["--journey", path.join(dir, "journey.json"), "--journey", "other.json"], "journey_argument_invalid"],
  ];
  for (const [name, args, code] of rows) {
    it(`${name}: the failure is recorded at stage startup and the journey closes with exit code 1`, async () => {
      rmSync(failureFile(), { force: true });
      assert.equal(await runDesktopToExit({ args: args() }), 1);
      assert.ok(existsSync(failureFile()), "no journey failure was recorded");
      const receipt = JSON.parse(readFileSync(failureFile(), "utf8"));
      assert.deepEqual(
        { schema_version: receipt.schema_version, stage: receipt.stage, error_code: receipt.error_code, outcome: receipt.outcome },
        { schema_version: "norva-windows-journey-failure-v1", stage: "startup", error_code: code, outcome: "failed" },
      );
    });
  }

  it("without --journey start-up records nothing and stays open", async () => {
    rmSync(failureFile(), { force: true });
    const desktop = await openDesktopWindow();
    try {
      assert.equal((await waitForState(desktop, { startup: "done" })).screen, "sign-in-panel");
      assert.equal(existsSync(failureFile()), false);
      assert.equal(desktop.exitCode(), null);
      assert.equal(await closeThroughWindow(desktop), 0);
    } finally {
      await desktop.close();
    }
  });
});

describe("start-up with a stored session", { skip }, () => {
  let owner;

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    owner = await accountOwner("Stored Session Ltd");
  });

  after(forgetStoredSession);

  const passwordGrants = async () =>
    (await world.log("auth")).filter((e) => e.method === "POST" && e.path === "/auth/v1/token" && e.query.includes("grant_type=password")).length;

  it("a restart brings the signed-in user back without the sign-in screen", async () => {
    const first = await openDesktopWindow();
    try {
      await signInThroughForm(first, owner);
      assert.equal(await closeThroughWindow(first), 0);
    } finally {
      await first.close();
    }
    assert.equal(await passwordGrants(), 2, "the owner's set-up and the form each signed in once");

    const second = await openDesktopWindow();
    try {
      // Record every screen the page shows from here on; start-up may be done already.
      await second.session.execute(`
        window.__screens = [document.body.dataset.screen];
        new MutationObserver(() => window.__screens.push(document.body.dataset.screen))
          .observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });`);
      const now = await waitForState(second, { startup: "done" });
      assert.deepEqual([now.screen, now.status], ["connector-panel", "Signed in"]);
      assert.equal(await second.session.execute(`return document.getElementById("account-status").textContent;`), "Stored Session Ltd");
      assert.ok(!(await second.session.execute("return window.__screens;")).includes("sign-in-panel"));
      assert.equal(await passwordGrants(), 2, "no new password sign-in");
      assert.equal(await closeThroughWindow(second), 0);
    } finally {
      await second.close();
    }
  });

  it("a contract the service does not share stops start-up on the configuration screen with the error shown", async () => {
    await world.script("service", "GET /v1/desktop-contract", { pass: true, headers: { "X-NORVA-Desktop-Contract-SHA256": "0".repeat(64) } });
    const desktop = await openDesktopWindow();
    try {
      const now = await waitForState(desktop, { startup: "failed" });
      assert.deepEqual(
        { screen: now.screen, alert: now.alert, tone: now.tone },
        { screen: "configuration-panel", alert: "0:BACKEND_CONTRACT_INCOMPATIBLE", tone: "error" },
      );
      assert.equal(
        await desktop.session.execute(`return document.getElementById("configuration-panel").getClientRects().length > 0;`),
        true,
      );
      // No close handler was installed: the window's ordinary close ends the program.
      assert.equal(await closeThroughWindow(desktop), 0);
    } finally {
      await desktop.close();
    }
  });
});
