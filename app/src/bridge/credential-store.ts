// The credential store's answer when it cannot answer: the keyring is locked, or its
// service is missing. Nothing stored is absent for it, and nothing was deleted.
export const CREDENTIAL_STORE_UNAVAILABLE = "credential_store_unavailable";

// Whether a failure (a native command's code, or an error that carries it) is that answer.
export function isCredentialStoreUnavailable(failure: unknown): boolean {
  return failure === CREDENTIAL_STORE_UNAVAILABLE || (failure instanceof Error && failure.message === CREDENTIAL_STORE_UNAVAILABLE);
}

// What a failed call of the authentication client, whose session lives in the credential
// store, stands for: the store's own answer where it could not be reached (the call did
// nothing wrong, and nothing is missing), else `code`.
export function authStorageFailure(error: unknown, code: string): string {
  return isCredentialStoreUnavailable(error) ? CREDENTIAL_STORE_UNAVAILABLE : code;
}
