// The signed-in parts the controller builds once the deployment is known: the hosted
// authentication client, the account API and the device with its execution session,
// and the workers that a connector activation starts.
import { AccountApi } from "./api/account";
import { DevicesApi } from "./api/devices";
import { ConnectorError } from "./connectors/checks";
import type { WorkerPort } from "./connect/workers";
import { createAuthClient } from "./controller/auth-client";
import type { ControllerServices } from "./controller/context";
import { DeviceRegistrations, type RegistrationStorage } from "./registration/registration";
import { DeviceSessions } from "./registration/sessions";

// WORKERS NOT YET PLUGGED IN: replace with the model-turn worker, the channel worker and
// the delivery recovery ({ runModelTurnWorker, runChannelWorker, recoverPendingDelivery }).
// Until then an activation's workers stop at once and the connector shows as stopped.
const unpluggedWorkers: WorkerPort = {
  runModelTurnWorker: () => Promise.reject(new ConnectorError("connector_execution_failed")),
  runChannelWorker: () => Promise.reject(new ConnectorError("connector_channel_execution_failed")),
  recoverPendingDelivery: () => Promise.reject(new ConnectorError("connector_execution_failed")),
};

export function controllerServices(storage: RegistrationStorage): ControllerServices {
  return {
    createAuthClient,
    createAccountApi: (client, shell) => new AccountApi(client, shell),
    createDevices: (client, shell, config) => {
      const devices = new DevicesApi(client);
      return new DeviceSessions(new DeviceRegistrations(storage, shell, config, devices), devices);
    },
    workers: unpluggedWorkers,
  };
}
