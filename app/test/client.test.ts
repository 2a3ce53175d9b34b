import assert from "node:assert/strict";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { after, before, test } from "node:test";
import { ServiceClient, ServiceError, validateServiceOrigin } from "../src/api/client";
import { isExecutionSessionReplacementAllowed, isFinalRefusal, isGone, isNotFound, isNotThere, ServiceOriginError } from "../src/api/errors";
import { readBoundedText } from "../src/api/transport";
import { contractChecksum } from "../src/contract";

type Handler = (req: IncomingMessage, res: ServerResponse) => void;
interface Seen {
  method: string;
  path: string;
  headers: IncomingMessage["headers"];
  body: string;
}

const routes = new Map<string, Handler>();
const seen: Seen[] = [];
let origin = "";
const server = createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (c: string) => (body += c));
  req.on("end", () => {
    seen.push({ method: req.method ?? "", path: req.url ?? "", headers: req.headers, body });
    const handler = routes.get(`${req.method} ${req.url}`);
    if (handler) handler(req, res);
    else {
      res.writeHead(404, { "content-type": "application/json", "X-NORVA-Desktop-Contract-SHA256": contractChecksum });
      res.end('{"error_code":"NOT_FOUND"}');
    }
  });
});

before(async () => {
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
after(() => {
  server.closeAllConnections();
  server.close();
});

const shell = {
  accessToken: async () => "token-1",
  nextProofCounter: async () => 1,
  signWithDeviceKey: async () => "sig",
};
const contractHeader = { "X-NORVA-Desktop-Contract-SHA256": contractChecksum };
const compatible = () => ({ schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" });

function reply(status: number, body: string | Buffer, headers: Record<string, string> = contractHeader): Handler {
  return (_req, res) => {
    res.writeHead(status, headers);
    res.end(body);
  };
}

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    if (error instanceof ServiceError) return error.message;
    throw error;
  }
  return "resolved";
}

test("service origin rule", () => {
  const cases: [string | undefined, string][] = [
    ["https://api.norva.test", "https://api.norva.test"],
    ["  https://API.Norva.test:443/  ", "https://api.norva.test"],
    ["http://localhost:8080", "http://localhost:8080"],
    ["http://127.0.0.1:5000/", "http://127.0.0.1:5000"],
    [undefined, "service_origin_missing"],
    ["   ", "service_origin_missing"],
    ["api.norva.test", "service_origin_invalid"],
    ["http://api.norva.test", "service_origin_not_https"],
    ["ftp://localhost", "service_origin_not_https"],
    ["https://api.norva.test:8443", "service_origin_not_exact"],
    ["https://api.norva.test/api", "service_origin_not_exact"],
    ["https://user@api.norva.test", "service_origin_not_exact"],
    ["https://api.norva.test?x=1", "service_origin_not_exact"],
    ["https://api.norva.test?", "service_origin_not_exact"],
    ["https://api.norva.test#top", "service_origin_not_exact"],
    ["https://10.0.0.1", "service_origin_is_ip_literal"],
    ["https://127.0.0.1", "service_origin_is_ip_literal"],
  ];
  for (const [input, expected] of cases) {
    let actual: string;
    try {
      actual = validateServiceOrigin(input);
    } catch (error) {
      assert.ok(error instanceof ServiceOriginError);
      assert.equal(error.code, error.message);
      actual = error.code;
    }
    assert.equal(actual, expected, String(input));
  }
  assert.throws(() => new ServiceClient("http://example.com", shell), { message: "service_origin_not_https" });
});

test("contract check: once, strict, and the header on every later answer", async () => {
  const cases: [string, Handler, string][] = [
    ["refused", reply(503, "{}"), "503:BACKEND_CONTRACT_CHECK_FAILED"],
    ["not JSON", reply(200, "<html>"), "0:BACKEND_CONTRACT_RESPONSE_INVALID"],
    ["extra member", reply(200, JSON.stringify({ ...compatible(), models: {} })), "0:BACKEND_CONTRACT_RESPONSE_INVALID"],
    ["other checksum", reply(200, JSON.stringify({ ...compatible(), contract_checksum_sha256: "0".repeat(64) })), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["protocol v2", reply(200, JSON.stringify({ ...compatible(), active_protocol_version: "v2" })), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
    ["no header", reply(200, JSON.stringify(compatible()), {}), "0:BACKEND_CONTRACT_INCOMPATIBLE"],
  ];
  for (const [name, handler, expected] of cases) {
    routes.set("GET /v1/desktop-contract", handler);
    assert.equal(await failure(new ServiceClient(origin, shell).assertBackendContractCompatible()), expected, name);
  }

  routes.set("GET /v1/desktop-contract", reply(200, JSON.stringify(compatible()), { "x-norva-desktop-contract-sha256": contractChecksum }));
  const client = new ServiceClient(origin, shell);
  seen.length = 0;
  await client.assertBackendContractCompatible();
  await client.assertBackendContractCompatible();
  assert.equal(seen.length, 1);
  assert.equal(seen[0]!.headers.authorization, "Bearer token-1");
  assert.equal(seen[0]!.headers["idempotency-key"], undefined);

  routes.set("GET /v1/account/status", reply(401, '{"error_code":"unauthorized"}', {}));
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "0:BACKEND_CONTRACT_CHANGED");
  routes.set("GET /v1/account/status", reply(401, '{"error_code":"unauthorized"}'));
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:unauthorized");
  routes.set("GET /v1/account/status", reply(200, '{"ok":true}', { "X-NORVA-Desktop-Contract-SHA256": "0".repeat(64) }));
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "0:BACKEND_CONTRACT_CHANGED");
});

test("answers and their errors", async () => {
  const code120 = "a" + "b".repeat(119);
  const cases: [string, Handler, string][] = [
    ["object", reply(200, '{"a":1}'), "resolved"],
    ["204", reply(204, ""), "0:RESPONSE_INVALID"],
    ["200 empty", reply(200, ""), "0:RESPONSE_INVALID"],
    ["200 array", reply(200, "[1]"), "0:RESPONSE_INVALID"],
    ["200 not JSON", reply(200, "ok"), "0:RESPONSE_INVALID"],
    ["500 not JSON", reply(500, "<h1>oops</h1>"), "500:HTTP_ERROR"],
    ["500 empty", reply(500, ""), "500:HTTP_ERROR"],
    ["409 with code", reply(409, '{"error_code":"turn_conflict_2"}'), "409:turn_conflict_2"],
    ["410 replacement", reply(410, '{"error_code":"EXECUTION_SESSION_REPLACEMENT_ALLOWED"}'), "410:EXECUTION_SESSION_REPLACEMENT_ALLOWED"],
    ["120-character code", reply(409, JSON.stringify({ error_code: code120 })), `409:${code120}`],
    ["121-character code", reply(409, JSON.stringify({ error_code: code120 + "c" })), "409:HTTP_ERROR"],
    ["code with digit first", reply(409, '{"error_code":"1bad"}'), "409:HTTP_ERROR"],
    ["code with hyphen", reply(409, '{"error_code":"bad-code"}'), "409:HTTP_ERROR"],
    ["code not text", reply(409, '{"error_code":7}'), "409:HTTP_ERROR"],
    ["BOM", reply(200, Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('{"a":1}')])), "resolved"],
    ["bad UTF-8", reply(200, Buffer.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xc3, 0x28, 0x22, 0x7d])), "0:RESPONSE_INVALID"],
    ["length too large", reply(200, "{}", { "content-length": "8388609" }), "0:RESPONSE_TOO_LARGE"],
  ];
  const client = new ServiceClient(origin, shell);
  for (const [name, handler, expected] of cases) {
    routes.set("GET /v1/x", handler);
    assert.equal(await failure(client.request("GET", "/v1/x")), expected, name);
  }
  routes.set("GET /v1/x", reply(410, '{"error_code":"EXECUTION_SESSION_REPLACEMENT_ALLOWED"}'));
  await assert.rejects(client.request("GET", "/v1/x"), (e: unknown) => isExecutionSessionReplacementAllowed(e) && !isNotFound(e));
  routes.set("GET /v1/x", reply(404, '{"error_code":"NOT_FOUND"}'));
  await assert.rejects(client.request("GET", "/v1/x"), (e: unknown) => isNotFound(e));
});

test("which refusals will be the same on every retry, and which say that what was asked about is gone", () => {
  // [status, code, final, not there, gone]
  const rows: [number, string, boolean, boolean, boolean][] = [
    [404, "NOT_FOUND", true, true, true],
    [404, "EXECUTION_SESSION_NOT_FOUND", true, true, true],
    [410, "EXECUTION_SESSION_REPLACEMENT_ALLOWED", true, true, true],
    [403, "DEVICE_REVOKED", true, false, true],
    [403, "device_revoked", true, false, true],
    [403, "ACCESS_DENIED", true, false, false],
    [409, "ACCOUNT_ALREADY_MEMBER", true, false, false],
    [422, "REQUEST_INVALID", true, false, false],
    [401, "AUTHENTICATION_REQUIRED", false, false, false],
    [408, "REQUEST_TIMEOUT", false, false, false],
    [425, "TOO_EARLY", false, false, false],
    [429, "SLOW_DOWN", false, false, false],
    [500, "HTTP_ERROR", false, false, false],
    [0, "TRANSPORT_UNAVAILABLE", false, false, false],
  ];
  for (const [status, code, final, notThere, gone] of rows) {
    const error = new ServiceError(status, code);
    assert.deepEqual([isFinalRefusal(error), isNotThere(error), isGone(error)], [final, notThere, gone], `${status}:${code}`);
  }
  assert.deepEqual([isFinalRefusal(new Error("404:NOT_FOUND")), isGone("DEVICE_REVOKED")], [false, false], "only the service's own answers");
});

test("the 8 MiB bound, by length and by chunks", async () => {
  const limit = 8_388_608;
  const exact = '{"a":"' + "x".repeat(limit - 8) + '"}';
  assert.equal(exact.length, limit);
  const chunked = (text: string): Handler => (_req, res) => {
    res.writeHead(200, contractHeader);
    for (let at = 0; at < text.length; at += 65536) res.write(text.slice(at, at + 65536));
    res.end();
  };
  const client = new ServiceClient(origin, shell);
  const cases: [string, Handler, string][] = [
    ["exactly the limit, announced", reply(200, exact), "resolved"],
    ["exactly the limit, chunked", chunked(exact), "resolved"],
    ["one byte more, announced", reply(200, exact + " "), "0:RESPONSE_TOO_LARGE"],
    ["one byte more, chunked", chunked(exact + " "), "0:RESPONSE_TOO_LARGE"],
  ];
  for (const [name, handler, expected] of cases) {
    routes.set("GET /v1/big", handler);
    assert.equal(await failure(client.request("GET", "/v1/big")), expected, name);
  }
});

test("length headers that are not a count", async () => {
  const cases: [string, string][] = [
    ["abc", "0:RESPONSE_TOO_LARGE"],
    ["-1", "0:RESPONSE_TOO_LARGE"],
    ["1e3", "0:RESPONSE_TOO_LARGE"],
    ["99999999999999999999", "0:RESPONSE_TOO_LARGE"],
    ["7", "resolved"],
  ];
  for (const [length, expected] of cases) {
    const response = new Response('{"a":1}', { headers: { "content-length": length } });
    assert.equal(await failure(readBoundedText(response, 8_388_608)), expected, length);
  }
  assert.equal(await readBoundedText(new Response(null), 10), "");
});

test("deadline and transport failures", async () => {
  const stall: Handler = (_req, res) => {
    res.writeHead(200, contractHeader);
    res.write('{"a":');
  };
  routes.set("GET /v1/slow", stall);
  const client = new ServiceClient(origin, shell);
  assert.equal(await failure(client.request("GET", "/v1/slow", { timeoutMs: 200 })), "0:REQUEST_TIMEOUT");
  routes.set("GET /v1/silent", () => {});
  assert.equal(await failure(client.request("GET", "/v1/silent", { timeoutMs: 200 })), "0:REQUEST_TIMEOUT");

  const closed = new ServiceClient("http://127.0.0.1:9", shell);
  assert.equal(await failure(closed.request("GET", "/v1/x")), "0:TRANSPORT_UNAVAILABLE");
  const broken = new ServiceClient(origin, shell, async () => {
    throw new TypeError("network");
  });
  assert.equal(await failure(broken.request("GET", "/v1/x")), "0:TRANSPORT_UNAVAILABLE");
  const noToken = new ServiceClient(origin, { ...shell, accessToken: async () => { throw new Error("AUTH_SESSION_UNAVAILABLE"); } });
  await assert.rejects(noToken.request("GET", "/v1/x"), { message: "AUTH_SESSION_UNAVAILABLE" });
});

test("a redirect is refused: the signed body is not sent again elsewhere", async () => {
  for (const status of [301, 302, 307, 308]) {
    routes.set("POST /v1/moved", (_req, res) => {
      res.writeHead(status, { ...contractHeader, Location: "/v1/elsewhere" });
      res.end();
    });
    routes.set("POST /v1/elsewhere", reply(200, "{}"));
    routes.set("GET /v1/elsewhere", reply(200, "{}"));
    seen.length = 0;
    const client = new ServiceClient(origin, shell);
    assert.equal(await failure(client.request("POST", "/v1/moved", { body: { signed: true } })), "0:TRANSPORT_UNAVAILABLE", `${status}`);
    assert.deepEqual(seen.map((r) => r.path), ["/v1/moved"], `${status}: nothing followed`);
  }
});

test("request headers and the execution session", async () => {
  const session = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  routes.set("POST /v1/y", reply(200, "{}"));
  routes.set("GET /v1/y", reply(200, "{}"));
  const client = new ServiceClient(origin, shell);
  assert.throws(() => client.setExecutionSession("a1b2c3d4-e5f6-7a7b-8c9d-0e1f2a3b4c5d"), { message: "0:EXECUTION_SESSION_ID_INVALID" });
  assert.throws(() => client.setExecutionSession("a1b2c3d4-e5f6-4a7b-7c9d-0e1f2a3b4c5d"), { message: "0:EXECUTION_SESSION_ID_INVALID" });

  seen.length = 0;
  await client.request("POST", "/v1/y", { body: { b: 1 }, idempotencyKey: "k-1", sessionBound: true });
  await client.request("GET", "/v1/y", { sessionBound: true });
  client.setExecutionSession(session);
  await client.request("POST", "/v1/y", { body: { b: 2 }, sessionBound: true, headers: { "X-NORVA-Desktop-Transport": "customer-invocation-channel-v1" } });
  await client.request("POST", "/v1/y", { body: { b: 3 } });
  const [first, second, third, fourth] = seen;
  assert.equal(first!.headers["content-type"], "application/json");
  assert.equal(first!.headers["idempotency-key"], "k-1");
  assert.equal(first!.headers.accept, "application/json");
  assert.equal(first!.body, '{"b":1}');
  assert.equal(first!.headers["x-norva-execution-session"], undefined);
  assert.equal(second!.headers["content-type"], undefined);
  assert.equal(third!.headers["x-norva-execution-session"], session);
  assert.equal(third!.headers["x-norva-desktop-transport"], "customer-invocation-channel-v1");
  assert.equal(fourth!.headers["x-norva-execution-session"], undefined);
});

test("research case requests need an execution session", async () => {
  const caseId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  for (const path of ["/v3/vat-research-cases", `/v3/vat-research-cases/${caseId}`, `/v3/vat-research-cases/${caseId}/cancel`, `/v3/vat-research-cases/${caseId}/rendering-receipt`, `/v3/vat-research-cases/${caseId}/messages`]) {
    routes.set(`POST ${path}`, reply(200, "{}"));
    routes.set(`GET ${path}`, reply(200, "{}"));
  }
  const client = new ServiceClient(origin, shell);
  const cases: [string, string, string][] = [
    ["POST", "/v3/vat-research-cases", "0:CUSTOMER_EXECUTION_SESSION_REQUIRED"],
    ["POST", `/v3/vat-research-cases/${caseId}/messages`, "0:CUSTOMER_EXECUTION_SESSION_REQUIRED"],
    ["POST", `/v3/vat-research-cases/${caseId}/cancel`, "resolved"],
    ["POST", `/v3/vat-research-cases/${caseId}/rendering-receipt`, "resolved"],
    ["GET", `/v3/vat-research-cases/${caseId}`, "resolved"],
  ];
  for (const [method, path, expected] of cases) {
    seen.length = 0;
    assert.equal(await failure(client.request(method, path, { body: method === "POST" ? {} : undefined })), expected, `${method} ${path}`);
    assert.equal(seen.length, expected === "resolved" ? 1 : 0, `${method} ${path} sent`);
  }
});
