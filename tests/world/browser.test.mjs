// The real window in the real engine: norva-desktop of the automation build (build/dev/world),
// driven through WebKitWebDriver inside the test world. The page loads from the app
// origin, reaches the fake service and the fake authentication service over HTTPS by
// their compiled-in names (CORS and the page's content security policy as in
// production, the contract header readable), cannot reach any other origin, and native
// commands round-trip through the bridge. A screenshot is kept under the build tree.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { inWorld, signedInUser, world } from "./control.mjs";
import { Driver, WebDriverError } from "./webdriver.mjs";
import { artifactDir, openDesktopWindow } from "./window.mjs";
import { appOrigin, authAnonKey, authUrl, manifestPath, providerOrigin, repoRoot, serviceOrigin } from "./world-config.mjs";

const checksum = JSON.parse(readFileSync(manifestPath, "utf8")).contract_checksum_sha256;

describe("the desktop window in the test world", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let desktop;
  let session;

  before(async () => {
    await world.reset();
    desktop = await openDesktopWindow();
    session = desktop.session;
  });

  after(async () => {
    await desktop?.close();
  });

  it("loads the app page from the app origin and starts up to the sign-in screen", async () => {
    assert.equal(await session.title(), "NORVA — Maltese VAT research");
    assert.ok((await session.url()).startsWith(appOrigin + "/"), await session.url());
    // Start-up reads the journey commands and the deployment configuration through the
    // bridge, then the account configuration from the fake service; with no stored
    // session it ends on the sign-in screen.
    await session.waitFor("return document.documentElement.dataset.bridge === 'ready'");
    await session.waitFor("return !!document.documentElement.dataset.startup");
    assert.equal(await session.execute("return document.documentElement.dataset.startup"), "done");
    assert.equal(await session.execute("return document.getElementById('sign-in-panel').hidden"), false);
  });

  it("round-trips native commands through the bridge", async () => {
    const name = `supabase-auth:world-${crypto.randomUUID()}`;
    const rows = [
      ["credential_set", { name, value: "stored é" }, { ok: true, value: null }],
      ["credential_get", { name }, { ok: true, value: "stored é" }],
      ["credential_delete", { name }, { ok: true, value: null }],
      ["credential_get", { name }, { ok: true, value: null }],
      ["device_public_keys", { scope: "z".repeat(64), createIfMissing: true }, { ok: false, error: "device_scope_invalid" }],
    ];
    for (const [cmd, args, reply] of rows) assert.deepEqual(await desktop.invoke(cmd, args), reply, cmd);
    const keys = await desktop.invoke("device_public_keys", { scope: "c".repeat(64), createIfMissing: true });
    assert.equal(keys.ok, true, JSON.stringify(keys));
    assert.equal(Buffer.from(keys.value.signing_public_key_b64, "base64").length, 32);
  });

  it("reaches the service and the authentication service over HTTPS with the contract header", async () => {
    const email = `page-${crypto.randomUUID()}@example.test`;
    await world.addUser(email, "page password");
    const result = await desktop.inPage(
      `const [authUrl, anonKey, serviceOrigin, email] = args;
       const signIn = await fetch(authUrl + "/auth/v1/token?grant_type=password", {
         method: "POST",
         headers: { apikey: anonKey, "Content-Type": "application/json" },
         body: JSON.stringify({ email, password: "page password" }),
       });
       const auth = await signIn.json();
       const res = await fetch(serviceOrigin + "/v1/desktop-contract", {
         headers: { Authorization: "Bearer " + auth.access_token, Accept: "application/json" },
       });
       return {
         origin: location.origin,
         secure: window.isSecureContext,
         signIn: signIn.status,
         status: res.status,
         header: res.headers.get("X-NORVA-Desktop-Contract-SHA256"),
         body: await res.json(),
       };`,
      [authUrl, authAnonKey, serviceOrigin, email],
    );
    assert.deepEqual(result, {
      origin: appOrigin,
      secure: true,
      signIn: 200,
      status: 200,
      header: checksum,
      body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: checksum, active_protocol_version: "v3" },
    });
    const log = await world.log("service");
    const get = log.find((e) => e.method === "GET" && e.path === "/v1/desktop-contract");
    assert.equal(get.headers.origin, appOrigin);
    assert.ok(log.some((e) => e.method === "OPTIONS" && e.path === "/v1/desktop-contract"), "the page sent a preflight");
  });

  it("sees the scripted answers of the service as the page's client will", async () => {
    const { token } = await signedInUser();
    const route = "GET /v1/desktop-contract";
    await world.script(
      "service",
      route,
      { status: 409, json: { error_code: "conflict_in_world" } },
      { pass: true, headers: { "Access-Control-Expose-Headers": null } },
      { pass: true, headers: { "X-NORVA-Desktop-Contract-SHA256": "0".repeat(64) } },
    );
    const seen = [];
    for (let i = 0; i < 3; i++) {
      seen.push(
        await desktop.inPage(
          `const res = await fetch(args[0] + "/v1/desktop-contract", { headers: { Authorization: "Bearer " + args[1] } });
           return [res.status, res.headers.get("X-NORVA-Desktop-Contract-SHA256"), (await res.json()).error_code ?? null];`,
          [serviceOrigin, token],
        ),
      );
    }
    assert.deepEqual(seen, [
      [409, checksum, "conflict_in_world"],
      // Without the exposure the page cannot read the header at all.
      [200, null, null],
      [200, "0".repeat(64), null],
    ]);
  });

  it("cannot reach an origin that the page's policy does not name", async () => {
    const result = await desktop.inPage(
      `const violations = [];
       document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
       let outcome;
       try { await fetch(args[0] + "/v1/models/gpt-5.6-sol"); outcome = "reached"; } catch (e) { outcome = e.name; }
       await new Promise((resolve) => setTimeout(resolve, 100));
       return { outcome, violations };`,
      [providerOrigin],
    );
    assert.deepEqual(result, { outcome: "TypeError", violations: ["connect-src"] });
    // The name resolves and the certificate is trusted here: only the policy stopped it.
    assert.deepEqual(await world.log("provider"), []);
  });

  it("saves a screenshot of the window", async () => {
    const png = await session.screenshot();
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    mkdirSync(artifactDir, { recursive: true });
    writeFileSync(path.join(artifactDir, "browser-window.png"), png);
  });
});

describe("the shipped window", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  it("cannot be driven: a WebDriver session never starts", async () => {
    const shipped = process.env.NORVA_WORLD_SHIPPED_DESKTOP ?? path.join(repoRoot, "build/dev/norva-desktop");
    assert.ok(existsSync(shipped), `${shipped} is missing: build it with cmake --build --preset dev`);
    const driver = await Driver.start();
    try {
      // Without automation allowed the program never answers the session request.
      await assert.rejects(driver.session(shipped, [], 10_000), (error) => error.name === "TimeoutError" || error instanceof WebDriverError);
    } finally {
      driver.stop();
    }
  });
});
