// Research cases: create, read, message, confirm, cancel, and record that the answer was
// rendered. Bodies are checked before sending, answers against the case record.
import { conformsToContract } from "../contract";
import { ServiceClient, ServiceError } from "./client";
import { LONG_TIMEOUT_MS } from "./transport";

export type MaxOwnerCase = Record<string, unknown> & {
  case_id: string;
  status: string;
  answer: Record<string, unknown> | null;
};

const BASE = "/v3/vat-research-cases";
const TRANSPORT_HEADER = { "X-NORVA-Desktop-Transport": "customer-invocation-channel-v1" };

function casePath(caseId: string, action?: string): string {
  return `${BASE}/${encodeURIComponent(caseId)}` + (action ? `/${action}` : "");
}

// An invalid date stays invalid text, which the body check refuses.
function renderedText(date: Date): string {
  return Number.isNaN(date.getTime()) ? "Invalid Date" : date.toISOString();
}

function checkBody(model: string, body: unknown, code: string): void {
  if (!conformsToContract(model, body)) throw new ServiceError(0, code);
}

export class ResearchCasesApi {
  readonly client: ServiceClient;

  constructor(client: ServiceClient) {
    this.client = client;
  }

  private async exchange(
    method: string,
    path: string,
    options: { body?: unknown; idempotencyKey?: string; sessionBound: boolean; headers?: Record<string, string>; signal?: AbortSignal },
  ): Promise<MaxOwnerCase> {
    const response = await this.client.request(method, path, { ...options, timeoutMs: LONG_TIMEOUT_MS });
    if (!conformsToContract("PublicMaxOwnerCaseResponse", response)) throw new ServiceError(0, "MAX_OWNER_CASE_RESPONSE_INVALID");
    return response as MaxOwnerCase;
  }

  async createMaxOwnerCase(question: string, idempotencyKey: string): Promise<MaxOwnerCase> {
    const body = { contract_version: "max-owner-memo-question-v2", question, answer_language: "en", as_of_date: null };
    checkBody("MaxOwnerQuestionV2", body, "MAX_OWNER_CASE_REQUEST_INVALID");
    return this.exchange("POST", BASE, { body, idempotencyKey, sessionBound: true });
  }

  // A follow's poll: the signal ends it as soon as the follow ends.
  async maxOwnerCase(caseId: string, signal?: AbortSignal): Promise<MaxOwnerCase> {
    return this.exchange("GET", casePath(caseId), { sessionBound: true, signal });
  }

  async submitMaxOwnerIntakeMessage(caseId: string, text: string, idempotencyKey: string): Promise<MaxOwnerCase> {
    const body = { contract_version: "max-owner-intake-message-v2", text };
    checkBody("IntakeMessageV2", body, "MAX_OWNER_INTAKE_MESSAGE_REQUEST_INVALID");
    return this.exchange("POST", casePath(caseId, "messages"), { body, idempotencyKey, sessionBound: true });
  }

  async confirmMaxOwnerUnderstanding(caseId: string, understandingChecksum: string, idempotencyKey: string): Promise<MaxOwnerCase> {
    const body = { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: understandingChecksum };
    checkBody("IntakeConfirmationV2", body, "MAX_OWNER_INTAKE_CONFIRMATION_REQUEST_INVALID");
    return this.exchange("POST", casePath(caseId, "confirm"), {
      body,
      idempotencyKey,
      sessionBound: true,
      headers: TRANSPORT_HEADER,
    });
  }

  // A cancel never names the session: it must work after the session is gone.
  async cancelMaxOwnerCase(caseId: string, idempotencyKey: string): Promise<MaxOwnerCase> {
    return this.exchange("POST", casePath(caseId, "cancel"), { idempotencyKey, sessionBound: false });
  }

  async recordMaxOwnerRenderingReceipt(
    caseId: string,
    finalContentSha256: string,
    idempotencyKey: string,
    renderedAt: Date | string | null,
  ): Promise<MaxOwnerCase> {
    const body = {
      contract_version: "max-owner-memo-rendering-receipt-v2",
      final_content_sha256: finalContentSha256,
      client_rendered_at: renderedAt instanceof Date ? renderedText(renderedAt) : renderedAt,
    };
    checkBody("RenderingReceiptRequestV2", body, "MAX_OWNER_RENDERING_RECEIPT_INVALID");
    return this.exchange("POST", casePath(caseId, "rendering-receipt"), { body, idempotencyKey, sessionBound: true });
  }
}
