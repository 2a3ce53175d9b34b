// The tests' handle on the running world (started by scripts/test-world.sh): scripting
// the fakes, reading their logs and state.
import crypto from "node:crypto";
import { readFileSync } from "node:fs";

import { enabledAccountConfiguration } from "./fake-account.mjs";
import { authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

export const inWorld = Boolean(process.env.NORVA_WORLD_READY);

function controlUrl() {
  if (!inWorld) throw new Error("not inside the test world: run the tests through scripts/test-world.sh");
  return JSON.parse(readFileSync(process.env.NORVA_WORLD_READY, "utf8")).control;
}

async function call(method, path, body) {
  const res = await fetch(controlUrl() + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10_000),
  });
  const value = await res.json();
  if (!res.ok) throw new Error(`world control ${method} ${path}: ${value?.error ?? res.status}`);
  return value;
}

export const world = {
  reset: () => call("POST", "/reset", {}),
  script: (fake, route, ...answers) => call("POST", "/script", { fake, route, answers }),
  // Drops the answers still queued for a route, a repeated one ({ repeat: true }) included.
  unscript: (fake, route) => call("POST", "/unscript", { fake, route }),
  // Lets the requests that a { hold: name } answer keeps waiting go on.
  release: (fake, name) => call("POST", "/release", { fake, name }),
  log: (fake) => call("GET", `/log?fake=${encodeURIComponent(fake)}`),
  addUser: (email, password, metadata) => call("POST", "/auth/users", { email, password, metadata }),
  // Elsewhere, the user signs out of every device: the authentication service ends all
  // of the user's sessions, without a request of the window's.
  signOutEverywhere: (userId) => call("POST", "/auth/sign-out-everywhere", { user_id: userId }),
  recoveryCode: (email) => call("GET", `/auth/recovery-code?email=${encodeURIComponent(email)}`).then((v) => v.code),
  queueTurn: (turn) => call("POST", "/service/turns", turn),
  // A channel to lease: { role, case_id, messages: [{ plaintext | turn, ... }] }.
  queueChannel: (channel) => call("POST", "/service/channels", channel),
  // The service's own steps of a research case.
  caseQuestion: (caseId, text) => call("POST", "/service/case-question", { case_id: caseId, text }),
  caseUnderstanding: (caseId, text) => call("POST", "/service/case-understanding", { case_id: caseId, text }),
  updateCase: (caseId, changes) => call("POST", "/service/case-update", { case_id: caseId, changes }),
  // The service's 401 to a token it does not know (a session that has ended) carries
  // this code in place of "auth_session_invalid"; world.reset() sets it back.
  unknownTokenCode: (code) => call("POST", "/service/unknown-token-code", { error_code: code }),
  // The account routes answer a signed-in user who has no account yet with this in place
  // of 404 "NOT_FOUND" (as a service that asks such a user to set up the account does).
  noAccountAnswer: (status, code) => call("POST", "/service/no-account-answer", { status, error_code: code }),
  // Elsewhere, the account owner revokes the device: its requests get 403 "device_revoked".
  revokeDevice: (deviceId) => call("POST", "/service/revoke-device", { device_id: deviceId }),
  setAccountConfiguration: (configuration) => call("POST", "/service/account-configuration", configuration),
  invitationToken: (invitationId) =>
    call("GET", `/service/invitation-token?invitation_id=${encodeURIComponent(invitationId)}`).then((v) => v.token),
  serviceState: () => call("GET", "/service/state"),
  providerState: () => call("GET", "/provider/state"),
  // Every research case the fake service holds: {user, record, receipts}.
  cases: () => call("GET", "/service/cases"),
};

// A fresh user of the fake authentication service, signed in with the password as the
// web UI does; the token is one the fake service accepts.
export async function signedInUser() {
  const email = `user-${crypto.randomUUID()}@example.test`;
  const password = `password-${crypto.randomUUID()}`;
  const { id } = await world.addUser(email, password);
  const res = await fetch(`${authUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: authAnonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  if (res.status !== 200) throw new Error(`sign-in at the fake authentication service: ${res.status}`);
  return { id, email, password, token: (await res.json()).access_token };
}

// A signed-in user who owns an organisation at the fake service, set up through the
// service's own bootstrap under the current terms.
export async function accountOwner(organizationName = "Owner Organisation Ltd") {
  const user = await signedInUser();
  const { terms_version, privacy_version } = enabledAccountConfiguration;
  const res = await fetch(`${serviceOrigin}/v1/account/bootstrap`, {
    method: "POST",
    headers: { Authorization: `Bearer ${user.token}`, "Content-Type": "application/json", "Idempotency-Key": `bootstrap-${crypto.randomUUID()}` },
    body: JSON.stringify({
      organization_name: organizationName,
      accepted_terms: true,
      accepted_terms_version: terms_version,
      accepted_privacy: true,
      accepted_privacy_version: privacy_version,
    }),
  });
  if (res.status !== 200) throw new Error(`bootstrap at the fake service: ${res.status} ${await res.text()}`);
  return user;
}
