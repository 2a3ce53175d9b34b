// The one error type of the service client: the HTTP status (0 for the client's own
// failures) and a code; its message is what the web UI shows.
export class ServiceError extends Error {
  readonly status: number;
  readonly errorCode: string;

  constructor(status: number, errorCode: string) {
    super(`${status}:${errorCode}`);
    this.name = "ServiceError";
    this.status = status;
    this.errorCode = errorCode;
  }
}

export class ServiceOriginError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = "ServiceOriginError";
    this.code = code;
  }
}

// The execution session is already revoked or replaced.
export function isExecutionSessionReplacementAllowed(error: unknown): boolean {
  return error instanceof ServiceError && error.status === 410 && error.errorCode === "EXECUTION_SESSION_REPLACEMENT_ALLOWED";
}

export function isNotFound(error: unknown): boolean {
  return error instanceof ServiceError && error.status === 404 && error.errorCode === "NOT_FOUND";
}

// 4xx answers are final, except those that ask to come back later.
export function isPermanentServiceError(error: unknown): error is ServiceError {
  return (
    error instanceof ServiceError &&
    error.status >= 400 &&
    error.status <= 499 &&
    error.status !== 408 &&
    error.status !== 425 &&
    error.status !== 429
  );
}

// A refusal that will be the same on every retry. A 401 is left out: a refresh may heal
// it, and a refused refresh ends the session, which is a way on of its own.
export function isFinalRefusal(error: unknown): error is ServiceError {
  return isPermanentServiceError(error) && error.status !== 401;
}

// The service says that what the request names (a task, an execution session) is not
// there, or no longer: a 404 or a 410 whatever its code.
export function isNotThere(error: unknown): error is ServiceError {
  return error instanceof ServiceError && (error.status === 404 || error.status === 410);
}

function isDeviceRevoked(error: unknown): error is ServiceError {
  return error instanceof ServiceError && error.status === 403 && error.errorCode.toUpperCase() === "DEVICE_REVOKED";
}

// What the request names is gone for good, also with the device it was made for: a 404
// or a 410, or a device that was revoked.
export function isGone(error: unknown): error is ServiceError {
  return isNotThere(error) || isDeviceRevoked(error);
}

// The narrow reading of the same, for what a wrong "gone" would lose (a reply still to
// be delivered): a 410 whatever its code, a 404 only as "NOT_FOUND", a revoked device. A
// 404 of another code may come from a service in the middle of a deploy.
export function saysGone(error: unknown): error is ServiceError {
  if (!(error instanceof ServiceError)) return false;
  return error.status === 410 || (error.status === 404 && error.errorCode.toUpperCase() === "NOT_FOUND") || isDeviceRevoked(error);
}
