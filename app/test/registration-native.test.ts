// Enrolment and session proofs with the program's own device keys and proof counter,
// through the command host; the service is the in-process fake.
import { CommandHost, hostSkipReason } from "./native-host";
import assert from "node:assert/strict";
import { createPublicKey } from "node:crypto";
import { after, before, test } from "node:test";
import { DevicesApi } from "../src/api/devices";
import { deleteDeviceCredentials, DeviceShell } from "../src/bridge/bridges";
import { deviceRegistrationKey, DeviceRegistrations, deviceScopeFor, enrollmentKeyFor, parseDeviceRegistration } from "../src/registration/registration";
import { FakeService, outcome } from "./fake-service";
import { IDS } from "./fixtures/turn";

const skip = hostSkipReason();
let host: CommandHost;
before(() => {
  if (!skip) host = new CommandHost();
});
after(async () => {
  if (host) assert.equal(await host.close(), 0);
});

const AUTH = "https://auth.norva.test";
const V7 = "018f3c1e-7b2a-7c3d-9e4f-0a1b2c3d4e5f";

function memoryStorage() {
  const items = new Map<string, string>();
  return { items, getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
}

test("enrolment with the real device keys; proofs verify with the enrolled key", { skip: skip ?? false }, async () => {
  const user = "5F3C1E7B-2A3C-4D9E-8F0A-1B2C3D4E5F60";
  const shell = new DeviceShell(async () => "token-1");
  const service = new FakeService(shell);
  let enrolledKey = "";
  let answer: Record<string, string> = { device_id: IDS.device, signing_key_id: IDS.signingKey, encryption_key_id: IDS.tenant };
  service.on("POST", /^\/v1\/devices\/enroll$/, (req) => {
    enrolledKey = req.body.signing_public_key_b64;
    return { body: answer };
  });
  const storage = memoryStorage();
  const config = { serviceOrigin: service.client.origin, supabaseUrl: AUTH };
  const scope = await deviceScopeFor(config.serviceOrigin, AUTH, user);
  try {
    // A version-7 id is refused before anything is stored.
    answer = { ...answer, device_id: V7 };
    const refused = new DeviceRegistrations(storage, shell, config, new DevicesApi(service.client));
    assert.equal(await outcome(refused.enrollThisDevice(user)), "0:DEVICE_ENROLLMENT_RESPONSE_INVALID");
    assert.equal(storage.items.size, 0);

    answer = { ...answer, device_id: IDS.device };
    const registrations = new DeviceRegistrations(storage, shell, config, new DevicesApi(service.client));
    const registration = await registrations.enrollThisDevice(user);
    const keys = await shell.devicePublicKeys(scope, false);
    assert.equal(enrolledKey, keys.signing_public_key_b64);
    assert.equal(registration.deviceScope, scope);
    assert.equal(registration.enrollmentKey, await enrollmentKeyFor(config.serviceOrigin, AUTH, user, keys.signing_public_key_b64, keys.encryption_public_key_b64));
    assert.deepEqual(parseDeviceRegistration(storage.getItem(deviceRegistrationKey(config.serviceOrigin, AUTH, user))), registration);

    // A second enrolment sends the same key.
    await registrations.enrollThisDevice(user);
    const enrols = service.requests.filter((r) => r.path === "/v1/devices/enroll");
    assert.equal(new Set(enrols.map((r) => r.headers["idempotency-key"])).size, 1);

    // Session opens: a retry keeps its key and takes a new native counter.
    service.verifyKey = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: Buffer.from(enrolledKey, "base64").toString("base64url") }, format: "jwk" });
    let first = true;
    service.on("POST", /^\/v1\/execution-sessions$/, () => {
      if (first) {
        first = false;
        return { status: 502, body: {} };
      }
      return { body: { execution_session_id: IDS.session, requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference", catalogue_version: "norva-model-catalogue-1.3" } };
    });
    const api = new DevicesApi(service.client);
    assert.equal(await outcome(api.openExecutionSession(IDS.device, "openai_api", "gpt-5.6-sol", "session-open-k")), "502:HTTP_ERROR");
    await api.openExecutionSession(IDS.device, "openai_api", "gpt-5.6-sol", "session-open-k");
    const opens = service.requests.filter((r) => r.path === "/v1/execution-sessions");
    assert.equal(opens.length, 2);
    for (const req of opens) {
      assert.equal(req.headers["idempotency-key"], "session-open-k");
      await service.verifyProof(req, IDS.device, "execution-session-open", { connector_kind: "openai_api", device_id: IDS.device, requested_model_identifier: "gpt-5.6-sol" });
    }

    // The next sign-in restores the registration from the same native keys.
    shell.setDeviceScope(null);
    const restored = await new DeviceRegistrations(storage, shell, config, api).restoreDeviceRegistration(user);
    assert.deepEqual(restored, registration);
    assert.equal(shell.deviceScope, scope);
  } finally {
    await deleteDeviceCredentials(scope);
  }
});
