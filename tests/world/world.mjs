// The fakes of the test world in one process: the service, the authentication service
// and the provider, each on port 443 of its own loopback address with its certificate
// from the world's CA, and a control listener on 127.0.0.1 through which tests script
// answers, read the request logs and set up users, turns and the like.
//
//   node tests/world/world.mjs CERT_DIR READY_FILE
// CERT_DIR holds <fake>.key and <fake>.pem; READY_FILE receives {"control": URL} once
// every listener is up. The process ends on SIGTERM (and with the world's namespace).
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

import { createFakeAuth } from "./fake-auth.mjs";
import { readBody } from "./fake-http.mjs";
import { createFakeProvider } from "./fake-provider.mjs";
import { createFakeService, readManifest } from "./fake-service.mjs";
import { appOrigin, authAnonKey, fakes, manifestPath } from "./world-config.mjs";

const [certDir, readyFile] = process.argv.slice(2);
if (!certDir || !readyFile) {
  process.stderr.write("usage: world.mjs CERT_DIR READY_FILE\n");
  process.exit(2);
}

function build() {
  const auth = createFakeAuth({ appOrigin, anonKey: authAnonKey });
  const service = createFakeService({ manifest: readManifest(manifestPath), appOrigin, tokenUser: auth.userForToken });
  const provider = createFakeProvider();
  return { service, auth, provider };
}
let world = build();

const servers = [];
for (const f of fakes) {
  const server = https.createServer(
    { key: readFileSync(path.join(certDir, `${f.name}.key`)), cert: readFileSync(path.join(certDir, `${f.name}.pem`)) },
    (req, res) => void world[f.name].handle(req, res),
  );
  // A client that refuses the world's certificate shows up here, in the world's log.
  server.on("tlsClientError", (error) => process.stderr.write(`${f.name}: TLS handshake failed: ${error.message}\n`));
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(443, f.address, resolve);
  });
  servers.push(server);
}

function reply(res, status, value) {
  const text = JSON.stringify(value ?? null);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

// Answers given over the control channel may carry binary bodies as Base64.
function answerFrom(a) {
  if (a && typeof a.bodyB64 === "string") return { ...a, body: Buffer.from(a.bodyB64, "base64"), bodyB64: undefined };
  return a;
}

function summary(fake) {
  const s = fake.state;
  return {
    devices: [...s.devices].map(([id, d]) => ({ device_id: id, user: d.user, last_counter: d.lastCounter, revoked: d.revoked })),
    sessions: [...s.sessions].map(([id, v]) => ({ execution_session_id: id, ...v })),
    proofs: s.proofs,
    claimed: [...s.claimed.keys()],
    completed: [...s.completed.values()],
    failures: [...s.failures.values()],
    waiting_turns: s.turns.length,
    channels: [...s.leased.values()].map((c) => ({
      channel_id: c.channel_id,
      released: c.released,
      started: c.started,
      results: c.results,
      failures: c.failures,
      heartbeats: c.heartbeats,
    })),
  };
}

const control = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, "http://control.invalid");
    const text = (await readBody(req)).toString("utf8");
    const body = text ? JSON.parse(text) : {};
    const key = `${req.method} ${url.pathname}`;
    if (key === "POST /reset") {
      // Requests held by the fakes being replaced go on (to their old answers).
      for (const fake of Object.values(world)) fake.releaseAll();
      world = build();
      return reply(res, 200, {});
    }
    if (key === "POST /script") {
      world[body.fake].script(body.route, ...(body.answers ?? []).map(answerFrom));
      return reply(res, 200, {});
    }
    if (key === "POST /unscript") {
      world[body.fake].unscript(body.route);
      return reply(res, 200, {});
    }
    if (key === "POST /release") {
      world[body.fake].release(body.name);
      return reply(res, 200, {});
    }
    if (key === "GET /log") return reply(res, 200, world[url.searchParams.get("fake")].log);
    if (key === "POST /auth/users") {
      const u = world.auth.addUser(body.email, body.password, body.metadata ?? {});
      return reply(res, 200, { id: u.id, email: u.email });
    }
    if (key === "POST /auth/sign-out-everywhere") {
      world.auth.endSessions(body.user_id);
      return reply(res, 200, {});
    }
    if (key === "GET /auth/recovery-code") {
      return reply(res, 200, { code: world.auth.state.users.get(url.searchParams.get("email"))?.recoveryCode ?? null });
    }
    if (key === "POST /service/turns") {
      world.service.state.turns.push(body);
      return reply(res, 200, {});
    }
    if (key === "POST /service/channels") {
      world.service.state.channels.push(body);
      return reply(res, 200, {});
    }
    if (key === "POST /service/case-question") return reply(res, 200, world.service.ownerQuestion(body.case_id, body.text));
    if (key === "POST /service/case-understanding") return reply(res, 200, world.service.ownerUnderstanding(body.case_id, body.text));
    if (key === "POST /service/case-update") return reply(res, 200, world.service.updateCase(body.case_id, body.changes));
    if (key === "POST /service/account-configuration") {
      world.service.state.accountConfiguration = body;
      return reply(res, 200, {});
    }
    if (key === "POST /service/unknown-token-code") {
      world.service.state.unknownTokenCode = body.error_code;
      return reply(res, 200, {});
    }
    if (key === "POST /service/no-account-answer") {
      world.service.state.noAccount = { status: body.status, errorCode: body.error_code };
      return reply(res, 200, {});
    }
    if (key === "POST /service/revoke-device") {
      world.service.revokeDevice(body.device_id);
      return reply(res, 200, {});
    }
    if (key === "GET /service/invitation-token")
      return reply(res, 200, { token: world.service.invitationToken(url.searchParams.get("invitation_id")) });
    if (key === "GET /service/state") return reply(res, 200, summary(world.service));
    if (key === "GET /provider/state") return reply(res, 200, world.provider.state);
    if (key === "GET /service/cases")
      return reply(res, 200, [...world.service.state.cases.values()].map((c) => ({ user: c.user, record: c.record, receipts: c.receipts })));
    return reply(res, 404, { error: `no control route ${key}` });
  } catch (error) {
    return reply(res, 400, { error: String(error?.message ?? error) });
  }
});
await new Promise((resolve) => control.listen(0, "127.0.0.1", resolve));
// Written whole under another name first: the script takes any content as the sign.
writeFileSync(`${readyFile}.tmp`, JSON.stringify({ control: `http://127.0.0.1:${control.address().port}` }));
renameSync(`${readyFile}.tmp`, readyFile);

function stop() {
  for (const s of [...servers, control]) {
    s.closeAllConnections?.();
    s.close();
  }
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
