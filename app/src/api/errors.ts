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
