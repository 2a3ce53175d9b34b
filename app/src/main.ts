// The web UI's entry: attaches the page's listeners, then starts the controller.
import { AccountApi } from "./api/account";
import { DevicesApi } from "./api/devices";
import { createAuthClient } from "./controller/auth-client";
import { Controller } from "./controller/controller";
import { DeviceRegistrations } from "./registration/registration";
import { DeviceSessions } from "./registration/sessions";
import { byId } from "./ui/dom";
import { UpdatePanel } from "./update/panel";

export const POSITIONING =
  "NORVA assists with Maltese VAT research and analysis and produces a source-backed research memorandum. It does not make the professional tax decision, file a return or replace the judgment of the user or their tax professional.";

const controller = new Controller(
  {
    createAuthClient,
    createAccountApi: (client, shell) => new AccountApi(client, shell),
    createDevices: (client, shell, config) => {
      const devices = new DevicesApi(client);
      return new DeviceSessions(new DeviceRegistrations(window.localStorage, shell, config, devices), devices);
    },
  },
  window.localStorage,
);

byId("positioning").textContent = POSITIONING;
controller.attachListeners();
new UpdatePanel(controller).attachListeners();
void controller.startUp();
