// Claiming model turns, reporting their progress and outcome, and asking what became of
// a claimed turn after a restart. None of these carries the execution-session header:
// the claim names the session in its body.
import { conformsToContract, ProtocolConstants, requireContract } from "../contract";
import { claimProofBodySha256, turnActionProofBodySha256, type TurnAction } from "../proofs/device-proof";
import { ServiceClient, ServiceError } from "./client";
import type { ClaimedCustomerTurn, SignedCustomerTurnResult } from "./records";

export interface CustomerDeliveryStatus {
  task_id: string;
  device_id: string;
  execution_session_id: string;
  attempt: number;
  state: string;
  disposition: "pending" | "recorded" | "closed";
  reason: string;
  response_checksum_sha256: string | null;
}

const ADMITTED_REASONS: Readonly<Record<string, readonly string[]>> = {
  pending: ["delivery_open"],
  recorded: ["response_recorded"],
  closed: ["attempt_superseded", "attempt_released", "task_terminal", "task_deadline_exceeded"],
};

const turnPurposes = ProtocolConstants.turn_proof_purposes;
const ACTION_PURPOSE: Readonly<Record<TurnAction, string>> = {
  heartbeat: turnPurposes.heartbeat,
  "provider-started": turnPurposes.provider_started,
  fail: turnPurposes.fail,
  "delivery-status": turnPurposes.delivery_status,
};

export class ModelTurnsApi {
  readonly client: ServiceClient;

  constructor(client: ServiceClient) {
    this.client = client;
  }

  // null when the service has no turn for the session.
  async claimTurn(
    deviceId: string,
    executionSessionId: string,
    connectorKind: string,
    idempotencyKey: string,
  ): Promise<ClaimedCustomerTurn | null> {
    const checksum = await claimProofBodySha256({
      connector_kind: connectorKind,
      device_id: deviceId,
      execution_session_id: executionSessionId,
      idempotency_key: idempotencyKey,
    });
    const proof = await this.client.deviceProof(deviceId, turnPurposes.claim, checksum);
    const response = await this.client.request("POST", "/v3/model-turns/claim", {
      body: { device_id: deviceId, execution_session_id: executionSessionId, connector_kind: connectorKind, proof },
      idempotencyKey,
    });
    if (conformsToContract("NoTaskResponse", response)) return null;
    if (
      !conformsToContract("ClaimedCustomerTurnResponse", response) ||
      response.protocol_version !== ProtocolConstants.protocol_version_v3
    ) {
      throw new ServiceError(0, "CLAIM_RESPONSE_INVALID");
    }
    return response as unknown as ClaimedCustomerTurn;
  }

  // A turn action with its proof; `extra` are the members only a failure carries.
  private async turnAction(
    action: TurnAction,
    taskId: string,
    deviceId: string,
    attempt: number,
    idempotencyKey: string,
    extra: { failure_code: string; provider_call_conclusively_absent: boolean } | null = null,
  ): Promise<Record<string, unknown>> {
    const checksum = await turnActionProofBodySha256({
      action,
      attempt,
      device_id: deviceId,
      idempotency_key: idempotencyKey,
      task_id: taskId,
      ...(extra ?? {}),
    });
    const proof = await this.client.deviceProof(deviceId, ACTION_PURPOSE[action], checksum);
    return this.client.request("POST", `/v3/model-turns/${encodeURIComponent(taskId)}/${action}`, {
      body: { device_id: deviceId, attempt, ...(extra ?? {}), proof },
      idempotencyKey,
    });
  }

  async heartbeatTurn(taskId: string, deviceId: string, attempt: number, idempotencyKey: string): Promise<void> {
    await this.turnAction("heartbeat", taskId, deviceId, attempt, idempotencyKey);
  }

  async markTurnProviderStarted(taskId: string, deviceId: string, attempt: number, idempotencyKey: string): Promise<void> {
    await this.turnAction("provider-started", taskId, deviceId, attempt, idempotencyKey);
  }

  // The result carries its own signature, so no device proof.
  async completeTurn(result: SignedCustomerTurnResult, idempotencyKey: string): Promise<void> {
    if (!conformsToContract("SignedCustomerTurnResult", result)) throw new ServiceError(0, "TURN_RESULT_INVALID");
    await this.client.request("POST", `/v3/model-turns/${encodeURIComponent(result.task_id)}/complete`, {
      body: result,
      idempotencyKey,
    });
  }

  async failTurn(
    taskId: string,
    deviceId: string,
    attempt: number,
    failureCode: string,
    providerCallConclusivelyAbsent: boolean,
    idempotencyKey: string,
  ): Promise<void> {
    await this.turnAction("fail", taskId, deviceId, attempt, idempotencyKey, {
      failure_code: failureCode,
      provider_call_conclusively_absent: providerCallConclusivelyAbsent,
    });
  }

  async customerDeliveryStatus(
    taskId: string,
    deviceId: string,
    attempt: number,
    executionSessionId: string,
    idempotencyKey: string,
  ): Promise<CustomerDeliveryStatus> {
    const response = await this.turnAction("delivery-status", taskId, deviceId, attempt, idempotencyKey);
    const status = requireContract<CustomerDeliveryStatus>("CustomerDeliveryStatus", response);
    const recorded = status.disposition === "recorded";
    if (
      status.task_id !== taskId ||
      status.device_id !== deviceId ||
      status.attempt !== attempt ||
      status.execution_session_id !== executionSessionId ||
      !(ADMITTED_REASONS[status.disposition] ?? []).includes(status.reason) ||
      (status.response_checksum_sha256 !== null) !== recorded
    ) {
      throw new ServiceError(0, "DELIVERY_STATUS_BINDING_INVALID");
    }
    return status;
  }
}
