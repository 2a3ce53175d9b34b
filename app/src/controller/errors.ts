// What the user sees of a failure, and the code a recorded journey reports.
import { ServiceError } from "../api/errors";
import { isCredentialStoreUnavailable } from "../bridge/credential-store";

export const ERROR_TEXT_LIMIT = 240;
export const GENERIC_FAILURE_TEXT = "The operation failed safely. Please retry.";
// The credential store could not answer: said in words wherever the page meets it.
export const KEYRING_UNAVAILABLE_TEXT =
  "The system keyring is locked or unavailable, so NORVA cannot reach what it keeps there. Unlock the keyring and try again.";
// The same at start-up, which runs again only when NORVA starts again.
export const KEYRING_UNAVAILABLE_AT_START_TEXT =
  "The system keyring is locked or unavailable, so NORVA cannot reach what it keeps there. Unlock the keyring, then close and open NORVA again.";

// A provider call begun for a turn whose answer never reached the journal: the program
// ended during the call (or the call failed while no page could report it).
export const OUTCOME_UNCERTAIN_TEXT =
  "The model's answer to this research turn cannot be recovered: NORVA stopped, or the call to the model failed, before the answer was recorded. The turn was reported as failed.";
// The page was loaded again while a turn's provider call went on in the program.
export const CALL_IN_PROGRESS_TEXT =
  "The model is still answering a research turn that was under way when the page was loaded again. NORVA delivers its answer once it arrives.";

// Codes that the user meets in words rather than as they are.
const CODE_TEXTS: Readonly<Record<string, string>> = {
  connector_provider_outcome_uncertain: OUTCOME_UNCERTAIN_TEXT,
  connector_provider_call_in_progress: CALL_IN_PROGRESS_TEXT,
};

export function errorText(failure: unknown): string {
  if (isCredentialStoreUnavailable(failure)) return KEYRING_UNAVAILABLE_TEXT;
  const code = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : null;
  if (code !== null && Object.hasOwn(CODE_TEXTS, code)) return CODE_TEXTS[code]!;
  if (failure instanceof Error) return failure.message.slice(0, ERROR_TEXT_LIMIT);
  if (typeof failure === "string") return failure.slice(0, ERROR_TEXT_LIMIT);
  return GENERIC_FAILURE_TEXT;
}

const JOURNEY_CODE = /^[A-Za-z0-9][A-Za-z0-9_.:-]{0,119}$/;

export function journeyErrorCode(failure: unknown): string {
  if (failure instanceof ServiceError) return failure.errorCode;
  const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : null;
  return text !== null && JOURNEY_CODE.test(text) ? text : "JOURNEY_FAILED";
}

export interface JourneyFailureSteps {
  recordJourneyFailure(stage: string, errorCode: string): Promise<unknown>;
  journeyCleanup(): Promise<void>;
  closeRecordedJourney(): Promise<unknown>;
}

// After a failed start-up: a recorded journey (or a malformed journey argument) is
// recorded as failed, cleaned up and closed unsuccessfully, whatever each step does.
export async function endFailedJourney(failure: unknown, journeyFlag: boolean, steps: JourneyFailureSteps): Promise<boolean> {
  const code = journeyErrorCode(failure);
  if (!journeyFlag && code !== "journey_argument_invalid") return false;
  await steps.recordJourneyFailure("startup", code).catch(() => {});
  await steps.journeyCleanup().catch(() => {});
  await steps.closeRecordedJourney().catch(() => {});
  return true;
}
