// The fake authentication service driven by the real client library the web UI uses
// (@supabase/auth-js), with its session kept in a storage of the test's own as the
// desktop keeps it in the credential store: sign-in, refresh, user update, recovery,
// sign-up and sign-out.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { beforeEach, describe, it } from "node:test";

import { inWorld, world } from "./control.mjs";
import { authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

const { AuthClient } = inWorld ? await import("@supabase/auth-js") : {};

// What the client keeps: one text per key, as the credential store keeps it.
function memoryStorage() {
  const items = new Map();
  return {
    items,
    getItem: async (key) => items.get(key) ?? null,
    setItem: async (key, value) => void items.set(key, value),
    removeItem: async (key) => void items.delete(key),
  };
}

function client(storage = memoryStorage()) {
  return new AuthClient({
    url: `${authUrl}/auth/v1`,
    headers: { apikey: authAnonKey, Authorization: `Bearer ${authAnonKey}` },
    storage,
    storageKey: "norva-world",
    persistSession: true,
    autoRefreshToken: false,
    detectSessionInUrl: false,
  });
}

async function serviceStatus(token) {
  const res = await fetch(serviceOrigin + "/v1/desktop-contract", { headers: { Authorization: `Bearer ${token}` } });
  await res.arrayBuffer();
  return res.status;
}

describe("the fake authentication service under the real client", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let email;
  beforeEach(async () => {
    await world.reset();
    email = `client-${crypto.randomUUID()}@example.test`;
    await world.addUser(email, "first password");
  });

  it("signs in, keeps the session in its storage, refreshes it and signs out", async () => {
    const storage = memoryStorage();
    const auth = client(storage);
    const wrong = await auth.signInWithPassword({ email, password: "wrong" });
    assert.equal(wrong.error?.code, "invalid_credentials");
    const { data, error } = await auth.signInWithPassword({ email, password: "first password" });
    assert.equal(error, null);
    assert.equal(data.user.email, email);
    assert.equal(JSON.parse(storage.items.get("norva-world")).access_token, data.session.access_token);
    assert.equal(await serviceStatus(data.session.access_token), 200);

    // A second client over the same storage picks the session up, as a restart does.
    const restarted = client(storage);
    assert.equal((await restarted.getSession()).data.session.access_token, data.session.access_token);
    const refreshed = await restarted.refreshSession();
    assert.equal(refreshed.error, null);
    assert.notEqual(refreshed.data.session.access_token, data.session.access_token);
    assert.equal((await restarted.getUser()).data.user.email, email);

    assert.equal((await restarted.signOut({ scope: "local" })).error, null);
    assert.equal(storage.items.has("norva-world"), false);
    assert.equal(await serviceStatus(refreshed.data.session.access_token), 401);
  });

  it("recovers a password with the e-mailed code and updates it", async () => {
    const auth = client();
    assert.equal((await auth.resetPasswordForEmail(email)).error, null);
    const code = await world.recoveryCode(email);
    const verified = await auth.verifyOtp({ email, token: code, type: "recovery" });
    assert.equal(verified.error, null);
    assert.equal(verified.data.session.user.email, email);
    assert.equal((await auth.updateUser({ password: "second password" })).error, null);
    assert.equal((await client().signInWithPassword({ email, password: "second password" })).error, null);
    assert.equal((await client().signInWithPassword({ email, password: "first password" })).error?.code, "invalid_credentials");
  });

  it("signs up a new address with its metadata, once", async () => {
    const address = `new-${crypto.randomUUID()}@example.test`;
    const created = await client().signUp({ email: address, password: "pw-123456", options: { data: { organization_name: "Acme" } } });
    assert.equal(created.error, null);
    assert.deepEqual(created.data.user.user_metadata, { organization_name: "Acme" });
    assert.equal((await client().signUp({ email: address, password: "pw-123456" })).error?.code, "user_already_exists");
  });
});
