// The fake NORVA service: the routes the web UI calls, built from the contract manifest
// (its checksum goes into the compatibility record and the contract header of every
// answer), with device enrolment, execution sessions and model turns whose device
// proofs and result signatures are verified against the enrolled public keys and a
// strictly increasing counter per device. Task envelopes are sealed for the device's
// real encryption key. Every route can be scripted per test (see Fake.script).
import crypto from "node:crypto";
import { readFileSync } from "node:fs";

import { addAccountRoutes } from "./fake-account.mjs";
import { Fake, FakeError } from "./fake-http.mjs";
import { conforms } from "./schema-check.mjs";
import {
  asciiCanonicalJson,
  decodeKey,
  deviceProofMessage,
  plainCanonicalJson,
  resultSignatureMessage,
  sealTaskEnvelope,
  sha256Hex,
  typedChecksum,
  verifyEd25519,
} from "./service-crypto.mjs";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export function readManifest(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}

export function createFakeService({ manifest, appOrigin, tokenUser = null }) {
  const checksum = manifest.contract_checksum_sha256;
  const protocol = manifest.protocol ?? {};
  const headerName = protocol.contract_header_name ?? "X-NORVA-Desktop-Contract-SHA256";
  const fake = new Fake("service", {
    appOrigin,
    exposeHeaders: [headerName, "x-norva-content-sha256"],
    allowHeaders: [
      "authorization",
      "content-type",
      "idempotency-key",
      "x-norva-execution-session",
      "x-norva-desktop-transport",
    ],
  });
  fake.commonHeaders = () => ({ [headerName]: checksum });

  // Request bodies are held to the manifest's record schema of their route, and the
  // fake's own answers (those that name their record in `model`) to theirs, where the
  // manifest has one: an answer out of contract is a fault of the fake, reported as 500.
  function route(method, pattern, model, handler) {
    fake.route(method, pattern, async (ctx) => {
      const schema = model && manifest.models?.[model];
      if (schema && !conforms(schema, ctx.body)) throw new FakeError(422, "request_contract_invalid");
      const answer = await handler(ctx);
      const answerSchema = answer?.model && manifest.models?.[answer.model];
      if (answerSchema && !conforms(answerSchema, answer.json)) {
        process.stderr.write(`service: ${method} ${pattern} answered outside ${answer.model}: ${JSON.stringify(answer.json)}\n`);
        throw new FakeError(500, "fake_response_out_of_contract");
      }
      return answer;
    });
  }

  const state = {
    devices: new Map(), // device_id -> { user, signing, encryption, signingKeyId, encryptionKeyId, lastCounter, revoked }
    enrolments: new Map(), // idempotency key -> response
    sessions: new Map(), // execution_session_id -> { deviceId, kind, model, revoked }
    sessionOpens: new Map(), // idempotency key -> response
    turns: [], // waiting turns: { plaintext, claim fields }
    claimed: new Map(), // task_id -> claimed turn
    completed: new Map(), // task_id -> signed result
    channels: [], // waiting channels: { role, case_id, messages: [{ plaintext, ... }] }
    leased: new Map(), // channel_id -> leased channel with its messages and answers
    cases: new Map(), // case_id -> { user, record, receipts }
    caseCreations: new Map(), // idempotency key -> case_id
    failures: new Map(), // task_id -> fail body
    proofs: [], // { deviceId, purpose, counter } accepted, in order
    // The code of the 401 to a token the service does not know (a session that ended).
    unknownTokenCode: "auth_session_invalid",
  };
  fake.state = state;

  // The caller's user: the fake auth service's session behind the bearer token, or the
  // token itself when the world runs the service alone.
  function user(req) {
    const header = req.headers.authorization ?? "";
    if (!header.startsWith("Bearer ") || header.length <= 7) throw new FakeError(401, "auth_required");
    const token = header.slice(7);
    const who = tokenUser ? tokenUser(token) : token;
    if (!who) throw new FakeError(401, state.unknownTokenCode);
    return who;
  }

  function idempotencyKey(req) {
    const key = req.headers["idempotency-key"];
    if (typeof key !== "string" || key.length < 8 || key.length > 200) throw new FakeError(400, "idempotency_key_required");
    return key;
  }

  function device(deviceId, who) {
    const d = state.devices.get(deviceId);
    if (!d || d.user !== who) throw new FakeError(404, "NOT_FOUND");
    if (d.revoked) throw new FakeError(403, "device_revoked");
    return d;
  }

  // A device proof over the record of bound fields: the right key, a valid signature and
  // a counter above every counter this device used before.
  function checkProof(d, deviceId, purpose, record, proof) {
    if (!proof || typeof proof !== "object" || !Number.isSafeInteger(proof.counter) || proof.counter < 1)
      throw new FakeError(400, "device_proof_invalid");
    const message = deviceProofMessage(deviceId, proof.counter, purpose, sha256Hex(asciiCanonicalJson(record)));
    if (!verifyEd25519(d.signing, message, proof.signature_b64)) throw new FakeError(403, "device_proof_invalid");
    if (proof.counter <= d.lastCounter) throw new FakeError(409, "device_proof_counter_replayed");
    d.lastCounter = proof.counter;
    state.proofs.push({ deviceId, purpose, counter: proof.counter });
  }

  function requireUuid(value, code) {
    if (typeof value !== "string" || !UUID.test(value)) throw new FakeError(400, code);
    return value;
  }

  // A device-bound request: the caller's device, its proof over the record that
  // `record(idempotencyKey)` builds, and the request's idempotency key.
  function proven(req, deviceIdValue, purpose, record, proof) {
    const who = user(req);
    const key = idempotencyKey(req);
    const deviceId = requireUuid(deviceIdValue, "device_id_invalid");
    const d = device(deviceId, who);
    checkProof(d, deviceId, purpose, record(key), proof);
    return { d, deviceId, key };
  }

  route("GET", "/v1/desktop-contract", null, ({ req }) => {
    user(req);
    return {
      json: {
        schema_version: protocol.compatibility_schema_version ?? "norva-desktop-contract-compatibility-v1",
        contract_checksum_sha256: checksum,
        active_protocol_version: protocol.protocol_version_v3 ?? "v3",
      },
      model: "DesktopContractCompatibilityResponse",
    };
  });

  addAccountRoutes({ fake, state, user, idempotencyKey, requireUuid });

  route("POST", "/v1/devices/enroll", "EnrollDeviceBody", ({ req, body }) => {
    const who = user(req);
    const key = idempotencyKey(req);
    const signing = decodeKey(body?.signing_public_key_b64);
    const encryption = decodeKey(body?.encryption_public_key_b64);
    if (!signing || !encryption || typeof body.label !== "string" || !body.label) throw new FakeError(400, "enrollment_invalid");
    const earlier = state.enrolments.get(key);
    if (earlier) {
      const d = state.devices.get(earlier.device_id);
      if (!d.signing.equals(signing) || !d.encryption.equals(encryption)) throw new FakeError(409, "idempotency_key_reused");
      return { json: earlier, model: "EnrollDeviceResponse" };
    }
    const response = {
      device_id: crypto.randomUUID(),
      signing_key_id: crypto.randomUUID(),
      encryption_key_id: crypto.randomUUID(),
    };
    state.devices.set(response.device_id, {
      user: who,
      signing,
      encryption,
      signingKeyId: response.signing_key_id,
      encryptionKeyId: response.encryption_key_id,
      lastCounter: 0,
      revoked: false,
    });
    state.enrolments.set(key, response);
    return { json: response, model: "EnrollDeviceResponse" };
  });

  route("POST", "/v1/devices/:device_id/revoke", "RevokeDeviceBody", ({ req, params, body }) => {
    const { d } = proven(
      req,
      params.device_id,
      protocol.proof_purposes?.device_revoke ?? "device-revoke",
      (key) => ({ device_id: params.device_id, idempotency_key: key, reason: body?.reason }),
      body?.proof,
    );
    d.revoked = true;
    return { json: { revoked: true } };
  });

  route("POST", "/v1/execution-sessions", "ExecutionSessionBody", ({ req, body }) => {
    const { deviceId, key } = proven(
      req,
      body?.device_id,
      protocol.proof_purposes?.session_open ?? "execution-session-open",
      (key) => ({
        connector_kind: body.connector_kind,
        device_id: body.device_id,
        idempotency_key: key,
        requested_model_identifier: body.requested_model_identifier,
      }),
      body?.proof,
    );
    const earlier = state.sessionOpens.get(key);
    if (earlier) return { json: earlier, model: "ExecutionSessionResponse" };
    const model = (manifest.model_catalogue?.models ?? []).find((m) => m.model_identifier === body.requested_model_identifier);
    if (!model || !(model.connector_kinds ?? []).includes(body.connector_kind)) throw new FakeError(422, "model_not_available");
    const response = {
      execution_session_id: crypto.randomUUID(),
      requested_model_identifier: model.model_identifier,
      model_assurance: model.selection_status,
      catalogue_version: manifest.model_catalogue.catalogue_version,
    };
    state.sessions.set(response.execution_session_id, {
      deviceId,
      kind: body.connector_kind,
      model: model.model_identifier,
      assurance: model.selection_status,
      revoked: false,
    });
    state.sessionOpens.set(key, response);
    return { json: response, model: "ExecutionSessionResponse" };
  });

  route("POST", "/v1/execution-sessions/:session_id/revoke", "RevokeExecutionSessionBody", ({ req, params, body }) => {
    const { deviceId } = proven(
      req,
      body?.device_id,
      protocol.proof_purposes?.session_revoke ?? "execution-session-revoke",
      (key) => ({ device_id: body.device_id, execution_session_id: params.session_id, idempotency_key: key }),
      body?.proof,
    );
    const s = state.sessions.get(params.session_id);
    if (!s || s.deviceId !== deviceId || s.revoked) throw new FakeError(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
    s.revoked = true;
    return { json: { revoked: true } };
  });

  route("POST", "/v3/model-turns/claim", "ClaimBody", ({ req, body }) => {
    const { d, deviceId } = proven(
      req,
      body?.device_id,
      protocol.turn_proof_purposes?.claim ?? "responses-turn:task-claim",
      (key) => ({
        connector_kind: body.connector_kind,
        device_id: body.device_id,
        execution_session_id: body.execution_session_id,
        idempotency_key: key,
      }),
      body?.proof,
    );
    const s = state.sessions.get(body.execution_session_id);
    if (!s || s.deviceId !== deviceId || s.revoked) throw new FakeError(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
    const next = state.turns.shift();
    if (!next) return { json: { task_id: null }, model: "NoTaskResponse" };
    const taskId = next.task_id ?? crypto.randomUUID();
    const plaintext = typeof next.plaintext === "string" ? next.plaintext : JSON.stringify(next.turn ?? {});
    const claimed = {
      task_id: taskId,
      attempt: next.attempt ?? 1,
      request_kind: "responses_turn",
      protocol_version: "v3",
      profile_id: next.profile_id ?? "fake-profile",
      profile_version: next.profile_version ?? "1",
      requested_model_identifier: s.model,
      required_provider_model_revision: next.required_provider_model_revision ?? s.model,
      model_assurance: s.assurance,
      ciphertext_b64: sealTaskEnvelope(d.encryption, plaintext),
      encryption_key_id: d.encryptionKeyId,
      server_idempotency_key: next.server_idempotency_key ?? `turn-${taskId}`,
      provider_idempotency_key: next.provider_idempotency_key ?? `provider-${taskId}`,
      max_output_tokens: next.max_output_tokens ?? 4096,
      timeout_seconds: next.timeout_seconds ?? 300,
      // A turn may bring its own expiry text (any form the contract allows).
      expires_at: next.expires_at ?? new Date(Date.now() + 600_000).toISOString(),
    };
    state.claimed.set(taskId, { ...claimed, deviceId, sessionId: body.execution_session_id });
    return { json: claimed, model: "ClaimedCustomerTurnResponse" };
  });

  const turnActions = {
    heartbeat: "heartbeat",
    "provider-started": "provider_started",
    fail: "fail",
    "delivery-status": "delivery_status",
  };
  // The delivery-status body has the members of a heartbeat and no model of its own.
  const bodyModels = { heartbeat: "HeartbeatBody", "provider-started": "ProviderStartedBody", fail: "FailBody", "delivery-status": "HeartbeatBody" };
  for (const [action, purposeName] of Object.entries(turnActions)) {
    route("POST", `/v3/model-turns/:task_id/${action}`, bodyModels[action], ({ req, params, body }) => {
      const { deviceId } = proven(
        req,
        body?.device_id,
        protocol.turn_proof_purposes?.[purposeName] ?? `responses-turn:task-${action}`,
        (key) => {
          const record = { action, attempt: body.attempt, device_id: body.device_id, idempotency_key: key, task_id: params.task_id };
          if (action === "fail") {
            record.failure_code = body.failure_code;
            record.provider_call_conclusively_absent = body.provider_call_conclusively_absent;
          }
          return record;
        },
        body?.proof,
      );
      const turn = state.claimed.get(params.task_id);
      if (!turn || turn.deviceId !== deviceId) throw new FakeError(404, "NOT_FOUND");
      if (body.attempt !== turn.attempt) throw new FakeError(409, "attempt_superseded");
      if (action === "fail") state.failures.set(params.task_id, body);
      if (action !== "delivery-status") return { json: { accepted: true } };
      const done = state.completed.get(params.task_id);
      // A task whose failure the service accepted is over: it takes no outcome any more.
      const failed = !done && state.failures.has(params.task_id);
      return {
        json: {
          task_id: params.task_id,
          device_id: deviceId,
          execution_session_id: turn.sessionId,
          attempt: turn.attempt,
          state: done ? "completed_pending_validation" : failed ? "rejected" : "leased",
          disposition: done ? "recorded" : failed ? "closed" : "pending",
          reason: done ? "response_recorded" : failed ? "task_terminal" : "delivery_open",
          response_checksum_sha256: done ? typedChecksum(done.content) : null,
        },
        model: "CustomerDeliveryStatus",
      };
    });
  }

  route("POST", "/v3/model-turns/:task_id/complete", "SignedCustomerTurnResult", ({ req, params, body }) => {
    const who = user(req);
    idempotencyKey(req);
    const turn = state.claimed.get(params.task_id);
    if (!turn || body?.task_id !== params.task_id) throw new FakeError(404, "NOT_FOUND");
    const d = device(turn.deviceId, who);
    if (body.device_id !== turn.deviceId || body.signing_key_id !== d.signingKeyId) throw new FakeError(403, "result_signer_invalid");
    if (body.attempt !== turn.attempt) throw new FakeError(409, "attempt_superseded");
    const message = resultSignatureMessage({
      taskId: params.task_id,
      attempt: body.attempt,
      responseChecksum: typedChecksum(body.content),
      usageChecksum: typedChecksum(body.usage),
      requestedModel: turn.requested_model_identifier,
      reportedModel: body.provider_reported_model_identifier,
      modelAssurance: turn.model_assurance,
      protocolVersion: turn.protocol_version,
    });
    if (!verifyEd25519(d.signing, message, body.signature)) throw new FakeError(403, "result_signature_invalid");
    state.completed.set(params.task_id, body);
    return { json: { accepted: true } };
  });

  // Invocation channels: bound to the execution session named in the header, leased with
  // a token, each turn request sealed for the session's device and answered with a
  // result signed over the channel id and the message's sequence.
  function channelSession(req) {
    const who = user(req);
    const id = req.headers["x-norva-execution-session"];
    const s = typeof id === "string" ? state.sessions.get(id) : null;
    if (!s || s.revoked) throw new FakeError(410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED");
    const d = device(s.deviceId, who);
    return { s, d, sessionId: id };
  }

  function leasedChannel(req, url, params) {
    const session = channelSession(req);
    const channel = state.leased.get(params.channel_id);
    if (!channel || channel.sessionId !== session.sessionId) throw new FakeError(404, "NOT_FOUND");
    if (url.searchParams.get("lease_token") !== channel.lease_token || channel.released)
      throw new FakeError(409, "channel_lease_invalid");
    return { ...session, channel };
  }

  function turnOf(channel, turnToken) {
    const message = channel.messages.find((m) => m.turn_token === turnToken);
    if (!message) throw new FakeError(409, "channel_turn_token_invalid");
    return message;
  }

  route("POST", "/v3/model-invocations/claim", null, ({ req, body }) => {
    const { s, sessionId } = channelSession(req);
    idempotencyKey(req);
    if (body?.connector_kind !== s.kind) throw new FakeError(409, "connector_kind_mismatch");
    const next = state.channels.shift();
    if (!next) return { json: { status: "none" }, model: "NoChannelResponse" };
    const channel = {
      channel_id: crypto.randomUUID(),
      case_id: next.case_id ?? crypto.randomUUID(),
      invocation_id: crypto.randomUUID(),
      role: next.role ?? "owner",
      epoch: 1,
      lease_token: crypto.randomUUID(),
      lease_expires_at: new Date(Date.now() + 600_000).toISOString(),
    };
    state.leased.set(channel.channel_id, {
      ...channel,
      sessionId,
      released: false,
      messages: (next.messages ?? []).map((m, i) => ({
        ...m,
        sequence: i + 1,
        message_id: crypto.randomUUID(),
        turn_token: crypto.randomBytes(32).toString("hex"),
      })),
      started: [],
      results: [],
      failures: [],
      heartbeats: 0,
    });
    return { json: channel, model: "ChannelClaimResponse" };
  });

  route("GET", "/v3/model-invocations/:channel_id/pending", null, ({ req, url, params }) => {
    const { s, d, channel } = leasedChannel(req, url, params);
    const after = Number(url.searchParams.get("after_sequence") ?? "0");
    const answered = new Set([...channel.results, ...channel.failures].map((a) => a.turn_token));
    const m = channel.messages.find((x) => x.sequence > after && !answered.has(x.turn_token));
    if (!m) return { json: { status: "none" }, model: "NoChannelResponse" };
    const plaintext = typeof m.plaintext === "string" ? m.plaintext : JSON.stringify(m.turn ?? {});
    return {
      json: {
        channel_id: channel.channel_id,
        epoch: channel.epoch,
        message_id: m.message_id,
        message_type: m.message_type ?? "turn_request",
        sequence: m.sequence,
        turn_token: m.turn_token,
        request_kind: "responses_turn",
        protocol_version: "v3",
        payload_ciphertext_b64: sealTaskEnvelope(d.encryption, plaintext),
        profile_id: m.profile_id ?? null,
        profile_version: m.profile_version ?? null,
        requested_model_identifier: s.model,
        model_assurance: s.assurance,
        provider_idempotency_key: m.provider_idempotency_key ?? null,
        max_output_tokens: m.max_output_tokens ?? 4096,
        timeout_seconds: m.timeout_seconds ?? 300,
      },
      model: "PendingMessageResponse",
    };
  });

  fake.route("POST", "/v3/model-invocations/:channel_id/turn-started", ({ req, url, params }) => {
    const { channel } = leasedChannel(req, url, params);
    idempotencyKey(req);
    channel.started.push(turnOf(channel, url.searchParams.get("turn_token")).turn_token);
    return { json: { accepted: true } };
  });

  route("POST", "/v3/model-invocations/:channel_id/turn-result", "ChannelTurnResultRequest", ({ req, url, params, body }) => {
    const { s, d, channel } = leasedChannel(req, url, params);
    idempotencyKey(req);
    const m = turnOf(channel, body?.turn_token);
    if (body.channel_id !== channel.channel_id || body.attempt !== m.sequence) throw new FakeError(409, "channel_turn_mismatch");
    if (body.device_id !== s.deviceId || body.signing_key_id !== d.signingKeyId) throw new FakeError(403, "result_signer_invalid");
    const message = resultSignatureMessage({
      taskId: channel.channel_id,
      attempt: m.sequence,
      responseChecksum: typedChecksum(body.content),
      usageChecksum: typedChecksum(body.usage),
      requestedModel: s.model,
      reportedModel: body.provider_reported_model_identifier,
      modelAssurance: s.assurance,
      protocolVersion: "v3",
    });
    if (!verifyEd25519(d.signing, message, body.signature)) throw new FakeError(403, "result_signature_invalid");
    channel.results.push(body);
    return { json: { accepted: true } };
  });

  route("POST", "/v3/model-invocations/:channel_id/failure", "ChannelFailureRequest", ({ req, url, params, body }) => {
    const { channel } = leasedChannel(req, url, params);
    idempotencyKey(req);
    if (body?.channel_id !== channel.channel_id) throw new FakeError(409, "channel_turn_mismatch");
    turnOf(channel, body.turn_token);
    channel.failures.push(body);
    return { json: { accepted: true } };
  });

  fake.route("POST", "/v3/model-invocations/:channel_id/heartbeat", ({ req, url, params }) => {
    const { channel } = leasedChannel(req, url, params);
    idempotencyKey(req);
    channel.heartbeats++;
    return { json: { lease_expires_at: new Date(Date.now() + 600_000).toISOString() } };
  });

  fake.route("POST", "/v3/model-invocations/:channel_id/release", ({ req, url, params }) => {
    const { channel } = leasedChannel(req, url, params);
    idempotencyKey(req);
    channel.released = true;
    return { json: { released: true } };
  });

  // Research cases: the case record as the service keeps it; tests move a case on
  // through the world's control (fake.updateCase). Changes need the caller's open
  // execution session, except a cancel and a rendering receipt.
  function caseSession(req, required) {
    const who = user(req);
    const id = req.headers["x-norva-execution-session"];
    if (id === undefined && !required) return who;
    const s = typeof id === "string" ? state.sessions.get(id) : null;
    if (!s || s.revoked || state.devices.get(s.deviceId)?.user !== who) throw new FakeError(403, "execution_session_required");
    return who;
  }

  function ownCase(who, caseId) {
    const c = state.cases.get(caseId);
    if (!c || c.user !== who) throw new FakeError(404, "NOT_FOUND");
    return c;
  }

  function caseMessage(record, author, kind, text, understanding = null) {
    const m = {
      sequence: record.intake.messages.length + 1,
      author,
      kind,
      content_markdown: text,
      understanding_markdown: understanding,
      checksum_sha256: sha256Hex(text),
    };
    record.intake.messages.push(m);
    record.updated_at = new Date().toISOString();
    return m;
  }

  route("POST", "/v3/vat-research-cases", "MaxOwnerQuestionV2", ({ req, body }) => {
    const who = caseSession(req, true);
    const key = idempotencyKey(req);
    const earlier = state.caseCreations.get(key);
    if (earlier) return { json: { ...ownCase(who, earlier).record, replayed: true }, model: "PublicMaxOwnerCaseResponse" };
    if (typeof body?.question !== "string" || !body.question) throw new FakeError(422, "question_invalid");
    const now = new Date().toISOString();
    const caseId = crypto.randomUUID();
    const record = {
      contract_version: "public-max-owner-vat-memo-v3",
      case_id: caseId,
      run_id: null,
      status: "queued",
      phase: "owner_session",
      stage_label: "Understanding the question",
      intake: {
        status: "awaiting_owner",
        awaiting: "owner",
        owner_turn_count: 0,
        user_message_count: 1,
        max_owner_turns: 6,
        max_user_messages: 6,
        latest_understanding_checksum_sha256: null,
        confirmed_understanding_checksum_sha256: null,
        confirmed_at: null,
        messages: [],
      },
      preparer_count: 0,
      reviewer_count: 0,
      delegation_count: 0,
      replayed: false,
      created_at: now,
      updated_at: now,
      completed_at: null,
      failure_code: null,
      retry_guidance: null,
      poll_url: `/v3/vat-research-cases/${caseId}`,
      answer: null,
    };
    caseMessage(record, "user", "message", body.question);
    state.cases.set(caseId, { user: who, record, receipts: [] });
    state.caseCreations.set(key, caseId);
    return { json: record, model: "PublicMaxOwnerCaseResponse" };
  });

  route("GET", "/v3/vat-research-cases/:case_id", null, ({ req, params }) => {
    return { json: ownCase(caseSession(req, false), params.case_id).record, model: "PublicMaxOwnerCaseResponse" };
  });

  route("POST", "/v3/vat-research-cases/:case_id/messages", "IntakeMessageV2", ({ req, params, body }) => {
    const c = ownCase(caseSession(req, true), params.case_id);
    idempotencyKey(req);
    const intake = c.record.intake;
    if (intake.status !== "awaiting_user") throw new FakeError(409, "intake_not_awaiting_user");
    if (intake.user_message_count >= intake.max_user_messages) throw new FakeError(409, "intake_message_limit");
    caseMessage(c.record, "user", "message", body.text);
    intake.user_message_count++;
    intake.status = "awaiting_owner";
    intake.awaiting = "owner";
    return { json: c.record, model: "PublicMaxOwnerCaseResponse" };
  });

  route("POST", "/v3/vat-research-cases/:case_id/confirm", "IntakeConfirmationV2", ({ req, params, body }) => {
    const c = ownCase(caseSession(req, true), params.case_id);
    idempotencyKey(req);
    if (req.headers["x-norva-desktop-transport"] !== "customer-invocation-channel-v1") throw new FakeError(400, "desktop_transport_required");
    const intake = c.record.intake;
    if (!intake.latest_understanding_checksum_sha256 || body.understanding_checksum_sha256 !== intake.latest_understanding_checksum_sha256)
      throw new FakeError(409, "understanding_checksum_mismatch");
    caseMessage(c.record, "user", "confirmation", "Confirmed.");
    intake.status = "confirmed";
    intake.awaiting = null;
    intake.confirmed_understanding_checksum_sha256 = body.understanding_checksum_sha256;
    intake.confirmed_at = new Date().toISOString();
    c.record.status = "running";
    c.record.run_id = crypto.randomUUID();
    return { json: c.record, model: "PublicMaxOwnerCaseResponse" };
  });

  route("POST", "/v3/vat-research-cases/:case_id/cancel", null, ({ req, params }) => {
    const c = ownCase(caseSession(req, false), params.case_id);
    idempotencyKey(req);
    if (!["completed", "failed", "cancelled"].includes(c.record.status)) {
      c.record.status = "cancelled";
      if (c.record.intake.status !== "confirmed") c.record.intake.status = "cancelled";
      c.record.updated_at = new Date().toISOString();
    }
    return { json: c.record, model: "PublicMaxOwnerCaseResponse" };
  });

  route("POST", "/v3/vat-research-cases/:case_id/rendering-receipt", "RenderingReceiptRequestV2", ({ req, params, body }) => {
    const c = ownCase(caseSession(req, false), params.case_id);
    idempotencyKey(req);
    if (c.record.status !== "completed" || c.record.answer === null) throw new FakeError(409, "case_not_completed");
    if (body?.final_content_sha256 !== sha256Hex(plainCanonicalJson(c.record.answer)))
      throw new FakeError(409, "rendering_checksum_mismatch");
    c.receipts.push(body);
    return { json: c.record, model: "PublicMaxOwnerCaseResponse" };
  });

  // The service's own steps of a case, for tests: the owner's understanding (the case
  // then awaits the user), or any change of the record (a completed answer, a failure).
  fake.ownerUnderstanding = (caseId, text) => {
    const c = state.cases.get(caseId);
    const m = caseMessage(c.record, "owner", "understanding", text, text);
    c.record.intake.owner_turn_count++;
    c.record.intake.status = "awaiting_user";
    c.record.intake.awaiting = "user";
    c.record.intake.latest_understanding_checksum_sha256 = m.checksum_sha256;
    return c.record;
  };
  // The owner's question back to the user (the case then awaits the user's reply).
  fake.ownerQuestion = (caseId, text) => {
    const c = state.cases.get(caseId);
    caseMessage(c.record, "owner", "message", text);
    c.record.intake.owner_turn_count++;
    c.record.intake.status = "awaiting_user";
    c.record.intake.awaiting = "user";
    return c.record;
  };
  // The account owner revokes a device elsewhere: its requests are refused from now on.
  fake.revokeDevice = (deviceId) => {
    const d = state.devices.get(deviceId);
    if (!d) throw new Error(`no device ${deviceId}`);
    d.revoked = true;
  };
  fake.updateCase = (caseId, changes) => {
    const c = state.cases.get(caseId);
    Object.assign(c.record, changes, { updated_at: new Date().toISOString() });
    return c.record;
  };

  return fake;
}
