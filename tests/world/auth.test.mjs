// The fake authentication service as the web UI's auth client uses it, by its real
// host name: password sign-in, refresh with one-time refresh tokens, sign-out, sign-up,
// the recovery code and the user update; the service fake trusts exactly its live
// access tokens.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { beforeEach, describe, it } from "node:test";

import { inWorld, world } from "./control.mjs";
import { appOrigin, authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

async function auth(method, path, { body, token, apikey = authAnonKey } = {}) {
  const res = await fetch(authUrl + "/auth/v1" + path, {
    method,
    headers: {
      ...(apikey ? { apikey } : {}),
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body ? { "Content-Type": "application/json" } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

const signIn = (email, password) => auth("POST", "/token?grant_type=password", { body: { email, password } });
const refresh = (refresh_token) => auth("POST", "/token?grant_type=refresh_token", { body: { refresh_token } });

async function serviceStatus(token) {
  const res = await fetch(serviceOrigin + "/v1/desktop-contract", { headers: { Authorization: `Bearer ${token}` } });
  await res.arrayBuffer();
  return res.status;
}

describe("the fake authentication service", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let email;
  beforeEach(async () => {
    await world.reset();
    email = `auth-${crypto.randomUUID()}@example.test`;
    await world.addUser(email, "first password");
  });

  it("signs in with the password only, and the service trusts the session's token", async () => {
    const rows = [
      [email, "first password", 200, undefined],
      [email, "wrong password", 400, "invalid_credentials"],
      ["nobody@example.test", "first password", 400, "invalid_credentials"],
    ];
    for (const [who, password, status, code] of rows) {
      const r = await signIn(who, password);
      assert.equal(r.status, status, `${who} ${password}`);
      assert.equal(r.json.error_code, code);
    }
    const session = (await signIn(email, "first password")).json;
    assert.equal(session.token_type, "bearer");
    assert.equal(session.user.email, email);
    assert.ok(session.expires_at > Date.now() / 1000);
    assert.equal(await serviceStatus(session.access_token), 200);
    assert.equal((await auth("POST", "/token?grant_type=password", { body: { email, password: "first password" }, apikey: "other" })).status, 401);
  });

  it("refreshes once per refresh token and signs out the scope asked for", async () => {
    const first = (await signIn(email, "first password")).json;
    const second = await refresh(first.refresh_token);
    assert.equal(second.status, 200);
    assert.notEqual(second.json.access_token, first.access_token);
    assert.deepEqual([(await refresh(first.refresh_token)).status, (await refresh("made-up")).status], [400, 400]);

    // Three sessions of one user: "local" ends the caller's (with its earlier tokens),
    // "others" every other one, "global" all.
    const rows = [
      ["local", [401, 200, 200]],
      ["others", [401, 200, 401]],
      ["global", [401, 401, 401]],
    ];
    for (const [scope, statuses] of rows) {
      await world.reset();
      await world.addUser(email, "first password");
      const a = (await signIn(email, "first password")).json;
      const a2 = (await refresh(a.refresh_token)).json;
      const b = (await signIn(email, "first password")).json;
      const c = (await signIn(email, "first password")).json;
      const caller = scope === "local" ? a2 : b;
      assert.equal((await auth("POST", `/logout?scope=${scope}`, { token: caller.access_token })).status, 204, scope);
      const seen = [];
      for (const s of [a, b, c]) seen.push(await serviceStatus(s.access_token));
      assert.deepEqual(seen, statuses, scope);
    }
  });

  it("signs up a new address once, with its metadata", async () => {
    const address = `new-${crypto.randomUUID()}@example.test`;
    const created = await auth("POST", "/signup", { body: { email: address, password: "pw", data: { organization_name: "Acme" } } });
    assert.equal(created.status, 200);
    assert.deepEqual(created.json.user.user_metadata, { organization_name: "Acme" });
    assert.equal((await auth("POST", "/signup", { body: { email: address, password: "pw" } })).json.error_code, "user_already_exists");
    assert.equal((await signIn(address, "pw")).status, 200);
  });

  it("resets a password through the recovery code and the user update", async () => {
    assert.equal((await auth("POST", "/recover", { body: { email } })).status, 200);
    assert.equal((await auth("POST", "/recover", { body: { email: "nobody@example.test" } })).status, 200);
    const code = await world.recoveryCode(email);
    assert.match(code, /^\d{6}$/);
    const wrong = code === "000000" ? "111111" : "000000";
    assert.equal((await auth("POST", "/verify", { body: { email, token: wrong, type: "recovery" } })).status, 403);
    const verified = await auth("POST", "/verify", { body: { email, token: code, type: "recovery" } });
    assert.equal(verified.status, 200);
    // A code is good for one use.
    assert.equal((await auth("POST", "/verify", { body: { email, token: code, type: "recovery" } })).status, 403);
    const token = verified.json.access_token;
    const rows = [
      [{ password: "first password" }, 422],
      [{ password: "second password" }, 200],
    ];
    for (const [body, status] of rows) assert.equal((await auth("PUT", "/user", { token, body })).status, status, JSON.stringify(body));
    assert.deepEqual([(await signIn(email, "first password")).status, (await signIn(email, "second password")).status], [400, 200]);
    assert.equal((await auth("PUT", "/user", { token: "made-up", body: { password: "x" } })).status, 401);
  });

  it("lets the page's origin send the client's headers", async () => {
    const res = await fetch(authUrl + "/auth/v1/token?grant_type=password", {
      method: "OPTIONS",
      headers: {
        Origin: appOrigin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "apikey,authorization,content-type,x-client-info,x-supabase-api-version",
      },
    });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get("access-control-allow-headers"), "apikey, authorization, content-type, x-client-info, x-supabase-api-version");
  });
});
