// The web UI's entry: attaches the page's listeners, then starts the controller.
import { Controller } from "./controller/controller";
import { controllerServices } from "./services";
import { byId } from "./ui/dom";
import { UpdatePanel } from "./update/panel";

export const POSITIONING =
  "NORVA assists with Maltese VAT research and analysis and produces a source-backed research memorandum. It does not make the professional tax decision, file a return or replace the judgment of the user or their tax professional.";

const controller = new Controller(controllerServices(window.localStorage), window.localStorage);

byId("positioning").textContent = POSITIONING;
controller.attachListeners();
new UpdatePanel(controller).attachListeners();
void controller.startUp();
