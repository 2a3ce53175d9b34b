// The signed-in user's device as the controller uses it: the registration restored at
// sign-in, the device revoke, and the shutdown of the execution session that resolves a
// begun open before revoking, so that no session the service opened is left running.
import { newIdempotencyKey } from "../api/client";
import { fateOf } from "../kept/rules";
import type { ExecutionSessionResponse } from "../api/devices";
import { planSessionShutdown, type DeviceRegistration, type DeviceRegistrations } from "./registration";

// The service calls the shutdown and the revoke need.
export interface DeviceSessionService {
  openExecutionSession(deviceId: string, connectorKind: string, requestedModelIdentifier: string, idempotencyKey: string): Promise<ExecutionSessionResponse>;
  revokeExecutionSession(deviceId: string, executionSessionId: string, idempotencyKey: string): Promise<void>;
  revokeDevice(deviceId: string, reason: string, idempotencyKey: string): Promise<void>;
}

function withoutKind(keys: DeviceRegistration["sessionOpenKeys"], kind: string): DeviceRegistration["sessionOpenKeys"] {
  return Object.fromEntries(Object.entries(keys).filter(([k]) => k !== kind));
}

export class DeviceSessions {
  private readonly registrations: DeviceRegistrations;
  private readonly service: DeviceSessionService;
  private readonly idempotencyKey: (purpose: string) => string;

  constructor(registrations: DeviceRegistrations, service: DeviceSessionService, idempotencyKey: (purpose: string) => string = newIdempotencyKey) {
    this.registrations = registrations;
    this.service = service;
    this.idempotencyKey = idempotencyKey;
  }

  get current(): DeviceRegistration | null {
    return this.registrations.current;
  }

  get currentKey(): string | null {
    return this.registrations.currentKey;
  }

  get setAside(): DeviceRegistration | null {
    return this.registrations.setAside;
  }

  restoreDeviceRegistration(userId: string): Promise<DeviceRegistration | null> {
    return this.registrations.restoreDeviceRegistration(userId);
  }

  forget(): void {
    this.registrations.forget();
  }

  enrollThisDevice(userId: string): Promise<DeviceRegistration> {
    return this.registrations.enrollThisDevice(userId);
  }

  store(registration: DeviceRegistration): void {
    this.registrations.store(registration);
  }

  revokeDevice(deviceId: string, reason: string, idempotencyKey: string): Promise<void> {
    return this.service.revokeDevice(deviceId, reason, idempotencyKey);
  }

  async closeExecutionSession(attachedSessionId: string | null, activeKind: string | null): Promise<void> {
    const registration = this.registrations.current;
    let plan = planSessionShutdown(registration, attachedSessionId, activeKind);
    if (plan.decision === "none") return;
    if (registration === null || this.registrations.currentKey === null) throw new Error("EXECUTION_SESSION_SHUTDOWN_UNAVAILABLE");
    if (plan.decision === "resolve_pending") {
      const pending = plan;
      let reply: ExecutionSessionResponse;
      try {
        // The replay with the stored key answers with the session the first open made.
        reply = await this.service.openExecutionSession(
          registration.deviceId,
          pending.connectorKind,
          pending.requestedModelIdentifier,
          pending.sessionOpenKey,
        );
      } catch (error) {
        // No session to learn of: the open can no longer be resumed, or the service
        // says the device is gone. Asking again would get the same answer.
        if (fateOf({ kind: "session" }, "shutdown", { failure: error }, Date.now()) === "keep") throw error;
        const next: DeviceRegistration = { ...registration, sessionOpenKeys: withoutKind(registration.sessionOpenKeys, pending.connectorKind) };
        delete next.pendingSessionOpen;
        this.registrations.store(next);
        return;
      }
      if (reply.requested_model_identifier !== pending.requestedModelIdentifier) throw new Error("CONNECTOR_SESSION_BINDING_INVALID");
      plan = { decision: "revoke", executionSessionId: reply.execution_session_id, connectorKind: pending.connectorKind };
    }
    const { executionSessionId, connectorKind } = plan;
    try {
      await this.service.revokeExecutionSession(registration.deviceId, executionSessionId, this.idempotencyKey("session-revoke"));
    } catch (error) {
      // Already revoked or replaced, unknown to the service, or its device revoked: the
      // session is closed all the same, and asking again would get the same answer.
      if (fateOf({ kind: "session" }, "shutdown", { failure: error }, Date.now()) === "keep") throw error;
    }
    const next: DeviceRegistration = { ...registration, sessionOpenKeys: withoutKind(registration.sessionOpenKeys, connectorKind) };
    if (next.pendingSessionOpen?.connectorKind === connectorKind) delete next.pendingSessionOpen;
    if (next.activeSession?.executionSessionId === executionSessionId) delete next.activeSession;
    this.registrations.store(next);
  }
}
