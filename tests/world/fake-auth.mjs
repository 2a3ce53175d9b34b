// The fake hosted authentication service: the endpoints of the authentication API that
// @supabase/auth-js calls for password sign-in, refresh, sign-out, sign-up, the
// recovery e-mail and code, and the user update. Users and sessions live in memory;
// the service fake asks it which user a bearer token belongs to.
import crypto from "node:crypto";

import { Fake, FakeError } from "./fake-http.mjs";

export function createFakeAuth({ appOrigin, anonKey, sessionSeconds = 3600 }) {
  const fake = new Fake("auth", {
    appOrigin,
    allowHeaders: ["authorization", "apikey", "content-type", "x-client-info", "x-supabase-api-version"],
    exposeHeaders: ["x-supabase-api-version"],
  });
  const state = {
    users: new Map(), // email -> { id, email, password, metadata, recoveryCode }
    access: new Map(), // access token -> { userId, sessionId, expiresAt }
    refresh: new Map(), // refresh token -> { userId, sessionId } (each used once)
  };
  fake.state = state;

  fake.addUser = (email, password, metadata = {}) => {
    const user = { id: crypto.randomUUID(), email, password, metadata, recoveryCode: null, createdAt: new Date().toISOString() };
    state.users.set(email, user);
    return user;
  };
  fake.userForToken = (token) => {
    const a = state.access.get(token);
    if (!a || a.expiresAt <= Date.now()) return null;
    return a.userId;
  };

  function apikey(req) {
    if (anonKey && req.headers.apikey !== anonKey) throw new FakeError(401, "invalid_api_key");
  }

  function userRecord(user) {
    return {
      id: user.id,
      aud: "authenticated",
      role: "authenticated",
      email: user.email,
      email_confirmed_at: user.createdAt,
      phone: "",
      app_metadata: { provider: "email", providers: ["email"] },
      user_metadata: user.metadata,
      identities: [],
      created_at: user.createdAt,
      updated_at: new Date().toISOString(),
    };
  }

  // A session's tokens; a refresh gives new tokens of the same session.
  function session(user, sessionId = crypto.randomUUID()) {
    const access = crypto.randomBytes(24).toString("base64url");
    const refresh = crypto.randomBytes(24).toString("base64url");
    const expiresAt = Date.now() + sessionSeconds * 1000;
    state.access.set(access, { userId: user.id, sessionId, expiresAt });
    state.refresh.set(refresh, { userId: user.id, sessionId });
    return {
      access_token: access,
      token_type: "bearer",
      expires_in: sessionSeconds,
      expires_at: Math.floor(expiresAt / 1000),
      refresh_token: refresh,
      user: userRecord(user),
    };
  }

  function byId(id) {
    for (const u of state.users.values()) if (u.id === id) return u;
    return null;
  }

  function bearerUser(req) {
    const header = req.headers.authorization ?? "";
    const id = header.startsWith("Bearer ") ? fake.userForToken(header.slice(7)) : null;
    const user = id ? byId(id) : null;
    if (!user) throw new FakeError(401, "bad_jwt");
    return user;
  }

  // GoTrue answers its errors as { code, error_code, msg }.
  function authError(status, code) {
    return { status, json: { code: status, error_code: code, msg: code } };
  }

  fake.route("GET", "/auth/v1/health", () => ({ json: { name: "fake-auth", version: "1" } }));
  fake.route("GET", "/auth/v1/settings", ({ req }) => {
    apikey(req);
    return { json: { external: { email: true }, disable_signup: false, mailer_autoconfirm: true } };
  });

  fake.route("POST", "/auth/v1/token", ({ req, url, body }) => {
    apikey(req);
    const grant = url.searchParams.get("grant_type");
    if (grant === "password") {
      const user = state.users.get(body?.email);
      if (!user || user.password !== body?.password) return authError(400, "invalid_credentials");
      return { json: session(user) };
    }
    if (grant === "refresh_token") {
      const r = state.refresh.get(body?.refresh_token);
      if (!r) return authError(400, "refresh_token_not_found");
      state.refresh.delete(body.refresh_token);
      return { json: session(byId(r.userId), r.sessionId) };
    }
    return authError(400, "unsupported_grant_type");
  });

  // Ends the sessions of the user that `ends` picks, every one by default (a sign-out of
  // every device, as a changed password or an administrator does too): their access
  // and refresh tokens are refused from now on.
  fake.endSessions = (userId, ends = () => true) => {
    for (const [t, v] of state.access) if (v.userId === userId && ends(v)) state.access.delete(t);
    for (const [t, v] of state.refresh) if (v.userId === userId && ends(v)) state.refresh.delete(t);
  };

  // Ends the caller's session ("local"), every session of the user ("global", the
  // default) or all but the caller's ("others").
  fake.route("POST", "/auth/v1/logout", ({ req, url }) => {
    apikey(req);
    const header = req.headers.authorization ?? "";
    const a = header.startsWith("Bearer ") ? state.access.get(header.slice(7)) : null;
    if (!a) return authError(401, "bad_jwt");
    const scope = url.searchParams.get("scope") ?? "global";
    fake.endSessions(a.userId, (v) => (scope === "local" ? v.sessionId === a.sessionId : scope === "others" ? v.sessionId !== a.sessionId : true));
    return { status: 204 };
  });

  fake.route("POST", "/auth/v1/signup", ({ req, body }) => {
    apikey(req);
    if (typeof body?.email !== "string" || typeof body?.password !== "string") return authError(400, "validation_failed");
    if (state.users.has(body.email)) return authError(422, "user_already_exists");
    const user = fake.addUser(body.email, body.password, body.data ?? {});
    return { json: session(user) };
  });

  fake.route("POST", "/auth/v1/recover", ({ req, body }) => {
    apikey(req);
    const user = state.users.get(body?.email);
    // Like the real service, an unknown address is not revealed.
    if (user) user.recoveryCode = String(crypto.randomInt(100000, 1000000));
    return { json: {} };
  });

  fake.route("POST", "/auth/v1/verify", ({ req, body }) => {
    apikey(req);
    const user = state.users.get(body?.email);
    if (body?.type !== "recovery" || !user || !user.recoveryCode || user.recoveryCode !== body?.token)
      return authError(403, "otp_expired");
    user.recoveryCode = null;
    return { json: session(user) };
  });

  fake.route("GET", "/auth/v1/user", ({ req }) => {
    apikey(req);
    return { json: userRecord(bearerUser(req)) };
  });

  fake.route("PUT", "/auth/v1/user", ({ req, body }) => {
    apikey(req);
    const user = bearerUser(req);
    if (typeof body?.password === "string") {
      if (body.password === user.password) return authError(422, "same_password");
      user.password = body.password;
    }
    if (body?.data && typeof body.data === "object") user.metadata = { ...user.metadata, ...body.data };
    return { json: userRecord(user) };
  });

  return fake;
}
