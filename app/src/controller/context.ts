// The one object the controller hands to the screens and flows built on it, so that
// they reach the alert line, the screen switch and the action queue without importing
// the controller.
import type { ServiceClient } from "../api/client";
import type { DeviceShell } from "../bridge/bridges";
import type { DeploymentConfig } from "../bridge/native";
import type { AccountApi, AccountConfiguration, AuthClientPort } from "../account/types";
import type { TextStorage } from "../account/bootstrap";
import type { WorkerPort } from "../connect/workers";
import type { WorkerEvent } from "../workers/events";
import type { DeviceRegistration } from "../registration/registration";
import type { ActionQueue } from "./action-queue";
import type { StopRules } from "./stop-rules";
import type { Asker, KeptResult } from "../kept/rules";

export type ScreenId = "configuration-panel" | "sign-in-panel" | "connector-panel" | "case-panel" | "case-result";

export const SCREENS: readonly ScreenId[] = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result"];

// The device registration of the signed-in user.
export type RegisteredDevice = DeviceRegistration;

export interface DevicePort {
  readonly current: RegisteredDevice | null;
  readonly currentKey: string | null;
  // The registration the last restore or enrolment set aside (its keys gone from the
  // credential store, or others), or null.
  readonly setAside: RegisteredDevice | null;
  restoreDeviceRegistration(userId: string): Promise<RegisteredDevice | null>;
  // Forgets the registration and its key in memory (the stored record stays).
  forget(): void;
  // Resolves a pending open and revokes the attached or recorded execution session,
  // then stores the registration.
  closeExecutionSession(attachedSessionId: string | null, activeKind: string | null): Promise<void>;
  revokeDevice(deviceId: string, reason: string, idempotencyKey: string): Promise<void>;
  // Enrols the device at activation and makes the rewritten registration current.
  enrollThisDevice(userId: string): Promise<RegisteredDevice>;
  // Stores a changed registration of the current user.
  store(registration: RegisteredDevice): void;
}

// How the signed-in parts are built once the deployment is known.
export interface ControllerServices {
  createAuthClient(config: DeploymentConfig): AuthClientPort;
  createAccountApi(client: ServiceClient, shell: DeviceShell): AccountApi | null;
  createDevices(client: ServiceClient, shell: DeviceShell, config: DeploymentConfig): DevicePort | null;
  // The model-turn and channel workers and the recovery of a stored delivery.
  workers: WorkerPort;
}

// Who shuts a session down (see the record rules' askers): a close or the signed-out
// notice, which ask the service nothing; the user's sign-out; the removal of the stored
// API key or the Codex disconnect; a Connect that changes the connection; the revoke.
export type ShutdownAsker = Exclude<Asker, "connect" | "restore">;

// What a shutdown left behind or let go, for the action to tell the user.
export interface ShutdownNotes {
  // A stored delivery kept, with its deadline when it could be read.
  kept: KeptResult | null;
  // A stored delivery let go.
  ended: { why: "gone" | "lapsed" | "unreadable"; replyLost: boolean } | null;
  // The refusal that left the session unclosed.
  sessionLeft: { failure: unknown } | null;
}

export interface ControllerContext {
  readonly queue: ActionQueue;
  readonly storage: TextStorage;
  readonly deployment: DeploymentConfig | null;
  readonly auth: AuthClientPort | null;
  readonly serviceClient: ServiceClient | null;
  readonly accountApi: AccountApi | null;
  accountConfiguration: AccountConfiguration | null;

  showScreen(panel: ScreenId): void;
  // The screen shown now (none before the first switch).
  shownScreen(): ScreenId | null;
  markStep(step: string): void;
  refreshStatusLine(): void;
  setConnectionStatus(text: string): void;
  showAlert(text?: string): void;
  showError(failure: unknown): void;
  showSecurityAlarm(code: string): void;
  errorText(failure: unknown): string;
  confirm(question: string): boolean;
  // A form submit through the queue with its controls disabled and the alert cleared.
  submitForm(form: HTMLFormElement, action: () => Promise<void>): void;
  completeSignIn(userId: string, restoreSelection?: boolean): Promise<void>;
  // False when the account setup is shown instead of a completed sign-in.
  signInOrSetUp(userId: string, restoreSelection?: boolean): Promise<boolean>;
  newIdempotencyKey(purpose: string): string;
  handleWorkerEvent(event: WorkerEvent): void;
  // The session epoch, the case follow and the stops, with their rules.
  readonly stops: StopRules;
}
