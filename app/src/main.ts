// The web UI's entry: attaches the page's listeners, then starts the controller.
import { createAuthClient } from "./controller/auth-client";
import { Controller } from "./controller/controller";
import { byId } from "./ui/dom";
import { UpdatePanel } from "./update/panel";

export const POSITIONING =
  "NORVA assists with Maltese VAT research and analysis and produces a source-backed research memorandum. It does not make the professional tax decision, file a return or replace the judgment of the user or their tax professional.";

const controller = new Controller(
  {
    createAuthClient,
    // The account API and the device registration are joined here once they are built.
    createAccountApi: () => null,
    createDevices: () => null,
  },
  window.localStorage,
);

byId("positioning").textContent = POSITIONING;
controller.attachListeners();
new UpdatePanel(controller).attachListeners();
void controller.startUp();
