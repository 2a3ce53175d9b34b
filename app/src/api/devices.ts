// Enrolling and revoking the device, opening and revoking execution sessions.
import { conformsToContract, ProtocolConstants } from "../contract";
import {
  deviceRevokeProofBodySha256,
  sessionOpenProofBodySha256,
  sessionRevokeProofBodySha256,
} from "../proofs/device-proof";
import { CLIENT_UUID, ServiceClient, ServiceError } from "./client";

export interface EnrollDeviceResponse {
  device_id: string;
  signing_key_id: string;
  encryption_key_id: string;
}

export interface ExecutionSessionResponse {
  execution_session_id: string;
  requested_model_identifier: string;
  model_assurance: "reference" | "experimental";
  catalogue_version: string;
}

const purposes = ProtocolConstants.proof_purposes;

export class DevicesApi {
  readonly client: ServiceClient;

  constructor(client: ServiceClient) {
    this.client = client;
  }

  get origin(): string {
    return this.client.origin;
  }

  async enrollDevice(
    label: string,
    signingPublicKeyB64: string,
    encryptionPublicKeyB64: string,
    idempotencyKey: string,
  ): Promise<EnrollDeviceResponse> {
    const response = await this.client.request("POST", "/v1/devices/enroll", {
      body: { label, signing_public_key_b64: signingPublicKeyB64, encryption_public_key_b64: encryptionPublicKeyB64 },
      idempotencyKey,
    });
    // The ids are stored in the device registration, whose reader takes only versions
    // 1 to 5: an id it would refuse later must fail the enrolment now.
    if (
      !conformsToContract("EnrollDeviceResponse", response) ||
      ![response.device_id, response.signing_key_id, response.encryption_key_id].every(
        (id) => typeof id === "string" && CLIENT_UUID.test(id),
      )
    ) {
      throw new ServiceError(0, "DEVICE_ENROLLMENT_RESPONSE_INVALID");
    }
    return response as unknown as EnrollDeviceResponse;
  }

  async revokeDevice(deviceId: string, reason: string, idempotencyKey: string): Promise<void> {
    const checksum = await deviceRevokeProofBodySha256({ device_id: deviceId, idempotency_key: idempotencyKey, reason });
    const proof = await this.client.deviceProof(deviceId, purposes.device_revoke, checksum);
    await this.client.request("POST", `/v1/devices/${encodeURIComponent(deviceId)}/revoke`, {
      body: { reason, proof },
      idempotencyKey,
    });
  }

  async openExecutionSession(
    deviceId: string,
    connectorKind: string,
    requestedModelIdentifier: string,
    idempotencyKey: string,
  ): Promise<ExecutionSessionResponse> {
    const checksum = await sessionOpenProofBodySha256({
      connector_kind: connectorKind,
      device_id: deviceId,
      idempotency_key: idempotencyKey,
      requested_model_identifier: requestedModelIdentifier,
    });
    const proof = await this.client.deviceProof(deviceId, purposes.session_open, checksum);
    const response = await this.client.request("POST", "/v1/execution-sessions", {
      body: { device_id: deviceId, connector_kind: connectorKind, requested_model_identifier: requestedModelIdentifier, proof },
      idempotencyKey,
    });
    if (!conformsToContract("ExecutionSessionResponse", response)) throw new ServiceError(0, "EXECUTION_SESSION_RESPONSE_INVALID");
    return response as unknown as ExecutionSessionResponse;
  }

  async revokeExecutionSession(deviceId: string, executionSessionId: string, idempotencyKey: string): Promise<void> {
    const checksum = await sessionRevokeProofBodySha256({
      device_id: deviceId,
      execution_session_id: executionSessionId,
      idempotency_key: idempotencyKey,
    });
    const proof = await this.client.deviceProof(deviceId, purposes.session_revoke, checksum);
    await this.client.request("POST", `/v1/execution-sessions/${encodeURIComponent(executionSessionId)}/revoke`, {
      body: { device_id: deviceId, proof },
      idempotencyKey,
    });
  }
}
