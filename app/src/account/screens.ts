// The account screens around sign-in and the owner's account panel: the public
// configuration, sign-up with the pending bootstrap, password recovery, account setup
// and joining an invited workspace, members, invitations and privacy requests.
import { isFinalRefusal, isNotFound, ServiceError } from "../api/errors";
import { authStorageFailure } from "../bridge/credential-store";
import { exportMemorandum } from "../bridge/native";
import type { ControllerContext } from "../controller/context";
import { byId, buttonById, field, formById, onSubmit, setFormEnabled } from "../ui/dom";
import { pendingBootstrapKey, readPendingBootstrap, writePendingBootstrap } from "./bootstrap";
import { invitationText, lifecycleSummary, memberRoleText, spaced } from "./texts";
import type { AccountInvitation, AccountMember, AccountStatus, LifecycleRequest } from "./types";

export const MEMO_NOTICE =
  "Maltese VAT research: NORVA uses AI to research your confirmed question and review its analysis before preparing a memorandum. This is automated research, not a review by a human tax professional. Please keep the app open and your computer connected during processing.";

function fail(code: string): never {
  throw new Error(code);
}

// The service's code, with 401, for a user it knows who has no account yet; right after
// a sign-in the page reads it so (the same code may also refuse an ended session).
export const NO_ACCOUNT_CODE = "AUTHENTICATION_REQUIRED";

// The service's answers that ask a signed-in user to set up the account.
export function isAccountSetupAnswer(error: unknown): boolean {
  return (
    error instanceof ServiceError &&
    ((error.status === 401 && error.errorCode === NO_ACCOUNT_CODE) || (error.status === 409 && error.errorCode === "ACCOUNT_LEGAL_VERSION_STALE"))
  );
}

// A pending bootstrap the service refused for good: its details for the setup form, and
// the refusal to show.
interface RefusedBootstrap {
  userId: string;
  organizationName: string;
  refusal: ServiceError;
}

function setLink(id: string, address: string | null): void {
  const link = byId<HTMLAnchorElement>(id);
  if (address) link.href = address;
  else link.removeAttribute("href");
}

export class AccountScreens {
  private readonly ctx: ControllerContext;
  private waitingUser: string | null = null;
  private refusedBootstrap: RefusedBootstrap | null = null;

  constructor(ctx: ControllerContext) {
    this.ctx = ctx;
  }

  attachListeners(): void {
    const ctx = this.ctx;
    const locked = (id: string, action: (form: HTMLFormElement) => Promise<void>) =>
      onSubmit(id, (form) => ctx.submitForm(form, () => action(form)));
    locked("sign-up-form", (form) => this.createAccount(form));
    locked("password-recovery-request-form", (form) => this.requestRecoveryCode(form));
    locked("password-recovery-complete-form", (form) => this.completePasswordRecovery(form));
    locked("account-setup-form", (form) => this.completeAccountSetup(form));
    buttonById("forgot-password-button").addEventListener("click", () => this.showPasswordRecovery());
    buttonById("cancel-password-recovery-button").addEventListener("click", () => this.resetSignInPanel());
    onSubmit("account-invitation-accept-form", (form) => {
      ctx.showAlert();
      this.queueInForm(form, () => this.joinInvitedWorkspace(form));
    });
    onSubmit("account-profile-form", (form) => this.queueInForm(form, () => this.updateOrganization(field(form, "organizationName").value)));
    onSubmit("account-invitation-form", (form) => this.queueInForm(form, () => this.inviteMember(form)));
    this.queuedButton("request-account-export-button", () => this.exportAccountData());
    this.queuedButton("request-account-deletion-button", () => this.requestDeletion());
    this.queuedButton("request-subject-access-review-button", () => this.requestAdditionalDataReview());
  }

  // Controls disabled inside the action itself.
  private queueInForm(form: HTMLFormElement, action: () => Promise<void>): void {
    void this.ctx.queue
      .run(async () => {
        setFormEnabled(form, false);
        try {
          await action();
        } finally {
          setFormEnabled(form, true);
        }
      })
      .catch((error) => this.ctx.showError(error));
  }

  private queuedButton(id: string, action: () => Promise<void>): void {
    const button = buttonById(id);
    button.addEventListener("click", () => this.runDisabled(button, action));
  }

  // One queued action with its button disabled until it settles.
  private runDisabled(button: HTMLButtonElement, action: () => Promise<void>): void {
    button.disabled = true;
    void this.ctx.queue
      .run(action)
      .catch((error) => this.ctx.showError(error))
      .finally(() => {
        button.disabled = false;
      });
  }

  private bootstrapKey(userId: string): string {
    const deployment = this.ctx.deployment;
    if (!deployment) fail("configuration required");
    return pendingBootstrapKey(deployment.serviceOrigin, deployment.supabaseUrl, userId);
  }

  // ---- configuration and the sign-in panel ----

  async loadAccountConfiguration(): Promise<void> {
    const api = this.ctx.accountApi;
    if (!this.ctx.serviceClient || !api) fail("configuration required");
    const config = await api.publicAccountConfiguration();
    this.ctx.accountConfiguration = config;
    this.applySignUpOffer();
    if (!config.enabled) {
      byId("account-setup").hidden = true;
      return;
    }
    setLink("terms-link", config.terms_url);
    setLink("setup-terms-link", config.terms_url);
    setLink("privacy-link", config.privacy_url);
    setLink("setup-privacy-link", config.privacy_url);
    setLink("deletion-policy-link", config.deletion_policy_url);
    setLink("support-link", config.support_url);
    const notice = byId("public-product-case-notice");
    notice.hidden = false;
    if (config.max_owner_memo_enabled === true) {
      notice.textContent = MEMO_NOTICE;
      byId("first-success-guide").hidden = true;
    }
  }

  accountConfigurationUnavailable(): void {
    this.ctx.accountConfiguration = null;
    this.applySignUpOffer();
  }

  // The sign-up section, the sign-up form, the browser link and the access label as the
  // configuration allows.
  private applySignUpOffer(): void {
    const config = this.ctx.accountConfiguration;
    const enabled = config?.enabled === true;
    byId("public-signup").hidden = !enabled;
    formById("sign-up-form").hidden = !(enabled && config.desktop_signup_enabled);
    const browserUrl = enabled ? config.browser_signup_url : null;
    setLink("browser-signup-link", browserUrl);
    byId("browser-signup-link").hidden = !browserUrl;
    byId("access-mode-label").textContent = enabled ? "Sign in or create an account" : "Secure access";
  }

  // A signed-in user waits for the account setup.
  setupPending(): boolean {
    return this.waitingUser !== null;
  }

  resetSignInPanel(): void {
    this.waitingUser = null;
    this.refusedBootstrap = null;
    byId("account-setup").hidden = true;
    const accept = formById("account-invitation-accept-form");
    accept.hidden = true;
    accept.reset();
    byId("password-recovery").hidden = true;
    const request = formById("password-recovery-request-form");
    const complete = formById("password-recovery-complete-form");
    request.hidden = false;
    complete.hidden = true;
    request.reset();
    complete.reset();
    // Nothing typed for the last user (least of all a password) stays in the page.
    formById("sign-up-form").reset();
    const signIn = formById("sign-in-form");
    signIn.reset();
    signIn.hidden = false;
    this.applySignUpOffer();
  }

  // ---- sign-up and the pending bootstrap ----

  private currentVersions(): { terms: string; privacy: string } {
    const config = this.ctx.accountConfiguration;
    if (!config?.enabled || !config.terms_version || !config.privacy_version) fail("PUBLIC_SIGNUP_UNAVAILABLE");
    return { terms: config.terms_version, privacy: config.privacy_version };
  }

  async createAccount(form: HTMLFormElement): Promise<void> {
    const auth = this.ctx.auth;
    const config = this.ctx.accountConfiguration;
    if (!auth || !config?.enabled || !config.desktop_signup_enabled) fail("PUBLIC_SIGNUP_UNAVAILABLE");
    const versions = this.currentVersions();
    const organizationName = field(form, "organizationName").value;
    let reply;
    try {
      reply = await auth.signUp({ email: field(form, "email").value, password: field(form, "password").value });
    } catch (error) {
      fail(authStorageFailure(error, "SIGN_UP_FAILED"));
    }
    const user = reply.data.user;
    if (reply.error || !user) fail("SIGN_UP_FAILED");
    field(form, "password").value = "";
    writePendingBootstrap(this.ctx.storage, this.bootstrapKey(user.id), organizationName, versions.terms, versions.privacy);
    if (reply.data.session) await this.ctx.signInOrSetUp(user.id, false);
    else this.ctx.showAlert("Check your email to confirm the account, then return here and sign in.");
  }

  async sendPendingBootstrap(userId: string): Promise<void> {
    const key = this.bootstrapKey(userId);
    const record = readPendingBootstrap(this.ctx.storage, key);
    if (!record) return;
    if (!this.ctx.accountApi) fail("configuration required");
    try {
      await this.ctx.accountApi.bootstrapAccount(record);
    } catch (error) {
      // A refusal that will be the same on every retry would fail every later sign-in:
      // the record goes, and the sign-in goes on without it. If the service then asks
      // for the account setup, its form is prefilled from the record and shows the
      // refusal. A transient failure, or an answer that asks for the setup itself,
      // keeps the record for the next sign-in.
      if (!isFinalRefusal(error) || isAccountSetupAnswer(error)) throw error;
      this.ctx.storage.removeItem(key);
      this.refusedBootstrap = { userId, organizationName: record.organization_name, refusal: error };
      return;
    }
    this.ctx.storage.removeItem(key);
  }

  // The refusal of the user's pending bootstrap that this sign-in met, once.
  takeBootstrapRefusal(userId: string): RefusedBootstrap | null {
    const refused = this.refusedBootstrap;
    this.refusedBootstrap = null;
    return refused?.userId === userId ? refused : null;
  }

  // ---- password recovery ----

  showPasswordRecovery(): void {
    formById("sign-in-form").hidden = true;
    byId("public-signup").hidden = true;
    byId("account-setup").hidden = true;
    byId("password-recovery").hidden = false;
    formById("password-recovery-request-form").hidden = false;
    formById("password-recovery-complete-form").hidden = true;
    byId("access-mode-label").textContent = "Recover account access";
    this.ctx.showAlert();
  }

  async requestRecoveryCode(form: HTMLFormElement): Promise<void> {
    const auth = this.ctx.auth;
    if (!auth) fail("AUTH_CLIENT_UNAVAILABLE");
    const email = field(form, "email").value;
    let reply;
    try {
      reply = await auth.resetPasswordForEmail(email);
    } catch {
      fail("PASSWORD_RECOVERY_REQUEST_FAILED");
    }
    if (reply.error) fail("PASSWORD_RECOVERY_REQUEST_FAILED");
    const complete = formById("password-recovery-complete-form");
    field(complete, "email").value = email;
    form.hidden = true;
    complete.hidden = false;
    this.ctx.showAlert("If an account exists for that address, a recovery code has been sent. Enter it below.");
  }

  async completePasswordRecovery(form: HTMLFormElement): Promise<void> {
    const auth = this.ctx.auth;
    if (!auth) fail("AUTH_CLIENT_UNAVAILABLE");
    let verified;
    try {
      verified = await auth.verifyOtp({ email: field(form, "email").value, token: field(form, "token").value, type: "recovery" });
    } catch (error) {
      // A code the service took whose session could not be kept is no invalid code.
      fail(authStorageFailure(error, "PASSWORD_RECOVERY_CODE_INVALID"));
    }
    if (verified.error || !verified.data.session) fail("PASSWORD_RECOVERY_CODE_INVALID");
    let updated;
    try {
      updated = await auth.updateUser({ password: field(form, "password").value });
    } catch (error) {
      fail(authStorageFailure(error, "PASSWORD_UPDATE_FAILED"));
    }
    const user = updated.data.user;
    if (updated.error || !user) fail("PASSWORD_UPDATE_FAILED");
    byId("password-recovery").hidden = true;
    formById("password-recovery-request-form").reset();
    form.reset();
    await this.ctx.signInOrSetUp(user.id);
    this.ctx.showAlert("Your password was changed and your account is signed in.");
  }

  // ---- account setup ----

  showAccountSetup(userId: string): void {
    this.waitingUser = userId;
    const refused = this.takeBootstrapRefusal(userId);
    let organizationName = refused?.organizationName ?? "";
    try {
      organizationName = readPendingBootstrap(this.ctx.storage, this.bootstrapKey(userId))?.organization_name ?? organizationName;
    } catch {
      // A broken record counts as none.
    }
    field(formById("account-setup-form"), "organizationName").value = organizationName;
    formById("sign-in-form").hidden = true;
    byId("public-signup").hidden = true;
    byId("account-setup").hidden = false;
    formById("account-invitation-accept-form").hidden = this.ctx.accountConfiguration?.team_invitations_enabled !== true;
    byId("access-mode-label").textContent = "Complete account setup";
    // A signed-in user who cannot finish the setup now can still leave it.
    buttonById("sign-out-button").hidden = false;
    this.ctx.showScreen("sign-in-panel");
    this.ctx.markStep("sign_in");
    // Why the details sent before were not taken, so that the user can correct them.
    if (refused) this.ctx.showError(refused.refusal);
    else this.ctx.showAlert("Confirm the current account details to finish setup.");
  }

  async completeAccountSetup(form: HTMLFormElement): Promise<void> {
    const userId = this.waitingUser;
    if (!this.ctx.serviceClient || this.ctx.accountConfiguration?.enabled !== true || userId === null) fail("PUBLIC_SIGNUP_UNAVAILABLE");
    const versions = this.currentVersions();
    writePendingBootstrap(this.ctx.storage, this.bootstrapKey(userId), field(form, "organizationName").value, versions.terms, versions.privacy);
    // The setup again (with the refusal shown) when the service still asks for it.
    if (!(await this.ctx.signInOrSetUp(userId, false))) return;
    this.waitingUser = null;
    byId("account-setup").hidden = true;
    formById("sign-in-form").hidden = false;
    this.ctx.refreshStatusLine();
  }

  async joinInvitedWorkspace(form: HTMLFormElement): Promise<void> {
    const config = this.ctx.accountConfiguration;
    const userId = this.waitingUser;
    const api = this.ctx.accountApi;
    if (!this.ctx.serviceClient || !api || config?.team_invitations_enabled !== true || userId === null || !config.terms_version || !config.privacy_version) {
      fail("ACCOUNT_INVITATIONS_UNAVAILABLE");
    }
    await api.acceptAccountMemberInvitation(field(form, "invitationToken").value, config.terms_version, config.privacy_version);
    this.waitingUser = null;
    byId("account-setup").hidden = true;
    form.reset();
    formById("sign-in-form").hidden = false;
    await this.ctx.completeSignIn(userId, false);
    this.ctx.refreshStatusLine();
    this.ctx.showAlert("You joined the invited NORVA workspace.");
  }

  // ---- account status and panel ----

  showAccountStatus(status: AccountStatus): void {
    byId("account-status").textContent = status.organization_name;
    byId("first-success-guide").hidden = status.cases_used !== 0;
  }

  private showAccountRole(owner: boolean): void {
    byId("account-management").hidden = false;
    byId("owner-account-controls").hidden = !owner;
    byId("owner-account-actions").hidden = !owner;
    byId("member-account-note").hidden = owner;
    if (!owner) {
      byId("account-member-list").replaceChildren();
      byId("account-lifecycle-status").textContent = "";
      byId("account-invitation-list").replaceChildren();
      formById("account-invitation-form").hidden = true;
      byId("account-invitation-disabled-note").hidden = true;
      buttonById("request-subject-access-review-button").hidden = true;
    }
  }

  async loadAccountPanel(status: AccountStatus | null): Promise<boolean> {
    const api = this.ctx.accountApi;
    const config = this.ctx.accountConfiguration;
    if (!this.ctx.serviceClient || !api || config?.enabled !== true) return false;
    let members: AccountMember[];
    try {
      members = (await api.accountMembers()).members;
    } catch (error) {
      if (isNotFound(error)) {
        this.showAccountRole(false);
        return false;
      }
      throw error;
    }
    this.showAccountRole(true);
    this.renderMembers(members);
    const inviteForm = formById("account-invitation-form");
    if (config.team_invitations_enabled) {
      inviteForm.hidden = false;
      byId("account-invitation-disabled-note").hidden = true;
      this.renderInvitations((await api.accountMemberInvitations()).invitations);
    } else {
      inviteForm.hidden = true;
      byId("account-invitation-disabled-note").hidden = false;
      byId("account-invitation-list").replaceChildren();
    }
    const current = status ?? (await api.accountStatus());
    field(formById("account-profile-form"), "organizationName").value = current.organization_name;
    this.renderLifecycleRequests((await api.accountLifecycleRequests()).requests);
    buttonById("request-subject-access-review-button").hidden = config.controlled_subject_access_review_enabled !== true;
    return true;
  }

  resetAccountPanel(): void {
    byId("account-status").textContent = "";
    byId("account-lifecycle-status").textContent = "";
    for (const id of ["account-management", "owner-account-controls", "owner-account-actions", "member-account-note"]) byId(id).hidden = true;
    formById("account-profile-form").reset();
    const invite = formById("account-invitation-form");
    invite.reset();
    invite.hidden = true;
    byId("account-member-list").replaceChildren();
    byId("account-invitation-list").replaceChildren();
    byId("account-invitation-disabled-note").hidden = false;
    buttonById("request-subject-access-review-button").hidden = true;
  }

  private row(email: string, detail: string, action: HTMLButtonElement | null): HTMLElement {
    const row = document.createElement("div");
    row.className = "member-row";
    const text = document.createElement("div");
    const strong = document.createElement("strong");
    strong.textContent = email;
    const line = document.createElement("div");
    line.textContent = detail;
    text.append(strong, line);
    row.append(text);
    if (action) row.append(action);
    return row;
  }

  private rowButton(label: string, question: string, action: () => Promise<void>): HTMLButtonElement {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "secondary danger-link";
    button.textContent = label;
    button.addEventListener("click", () => {
      if (this.ctx.confirm(question)) this.runDisabled(button, action);
    });
    return button;
  }

  renderMembers(members: readonly AccountMember[]): void {
    const api = this.ctx.accountApi;
    const rows = members.map((member) => {
      const isCurrent = member.is_current_user === true;
      const removable = member.role === "account_member" && member.status === "active" && !isCurrent && api !== null;
      const button = removable
        ? this.rowButton("Remove access", `Remove NORVA access for ${member.email}?`, async () => {
            await api.revokeAccountMember(member.membership_id);
            this.renderMembers((await api.accountMembers()).members);
            this.ctx.showAlert(`Access removed for ${member.email}.`);
          })
        : null;
      return this.row(member.email, memberRoleText(member, isCurrent), button);
    });
    byId("account-member-list").replaceChildren(...rows);
  }

  renderInvitations(invitations: readonly AccountInvitation[]): void {
    const api = this.ctx.accountApi;
    const rows = invitations.map((invitation) => {
      const button =
        invitation.invitation_status === "pending" && api !== null
          ? this.rowButton("Revoke invite", `Revoke the invitation for ${invitation.email}?`, async () => {
              await api.revokeAccountMemberInvitation(invitation.invitation_id);
              this.renderInvitations((await api.accountMemberInvitations()).invitations);
              this.ctx.showAlert(`Invitation revoked for ${invitation.email}.`);
            })
          : null;
      return this.row(invitation.email, invitationText(invitation), button);
    });
    byId("account-invitation-list").replaceChildren(...rows);
  }

  renderLifecycleRequests(requests: readonly LifecycleRequest[]): void {
    byId("account-lifecycle-status").textContent = lifecycleSummary(requests);
  }

  // ---- owner actions ----

  async updateOrganization(name: string): Promise<void> {
    const api = this.ctx.accountApi;
    if (!this.ctx.serviceClient || !api) fail("configuration required");
    await api.updateAccountProfile(name);
    const status = await api.accountStatus();
    this.showAccountStatus(status);
    await this.loadAccountPanel(status);
    this.ctx.showAlert("Organization details updated.");
  }

  async inviteMember(form: HTMLFormElement): Promise<void> {
    const api = this.ctx.accountApi;
    if (!this.ctx.serviceClient || !api || this.ctx.accountConfiguration?.team_invitations_enabled !== true) fail("ACCOUNT_INVITATIONS_UNAVAILABLE");
    const reply = await api.createAccountMemberInvitation(field(form, "email").value);
    this.renderInvitations((await api.accountMemberInvitations()).invitations);
    form.reset();
    this.ctx.showAlert(reply.changed ? "Invitation queued for secure email delivery." : "An active invitation for that email already exists.");
  }

  async exportAccountData(): Promise<void> {
    const api = this.ctx.accountApi;
    if (!this.ctx.serviceClient || !api) fail("configuration required");
    const request = await api.requestAccountDataExport(this.ctx.newIdempotencyKey("account-export"));
    if (request.status !== "ready" && request.status !== "completed") throw new ServiceError(0, "ACCOUNT_EXPORT_NOT_READY");
    const exported = await api.downloadAccountDataExport(request.request_id);
    const path = await exportMemorandum(request.request_id, exported.content);
    this.renderLifecycleRequests((await api.accountLifecycleRequests()).requests);
    this.ctx.showAlert(`Your account data export was verified and saved to ${path}`);
  }

  async requestDeletion(): Promise<void> {
    const api = this.ctx.accountApi;
    const config = this.ctx.accountConfiguration;
    if (!this.ctx.serviceClient || !api || config?.enabled !== true || !config.deletion_policy_version) fail("configuration required");
    const version = config.deletion_policy_version;
    if (
      !this.ctx.confirm(
        `Request deletion of this NORVA account under policy ${version}? Product access will be revoked, while records the policy requires may be retained.`,
      )
    ) {
      return;
    }
    const reply = await api.requestAccountDeletion(this.ctx.newIdempotencyKey("account-deletion"), version);
    this.renderLifecycleRequests((await api.accountLifecycleRequests()).requests);
    this.ctx.showAlert(
      reply.created === true
        ? "Your account deletion request was recorded for controlled processing."
        : "An active account deletion request already exists; its current status is shown below.",
    );
  }

  async requestAdditionalDataReview(): Promise<void> {
    const api = this.ctx.accountApi;
    const config = this.ctx.accountConfiguration;
    const reference = config?.subject_access_policy_reference;
    if (!this.ctx.serviceClient || !api || config?.controlled_subject_access_review_enabled !== true || !reference) {
      fail("SUBJECT_ACCESS_REVIEW_UNAVAILABLE");
    }
    if (!this.ctx.confirm(`Request controlled review of additional account-linked data under ${reference}?`)) return;
    const reply = await api.requestSubjectAccessReview(this.ctx.newIdempotencyKey("subject-access-review"), reference);
    this.renderLifecycleRequests((await api.accountLifecycleRequests()).requests);
    this.ctx.showAlert(
      reply.status === "pending"
        ? "Your controlled subject-access review was recorded and awaits an operator."
        : `Your controlled subject-access review is ${spaced(reply.status)}.`,
    );
  }
}
