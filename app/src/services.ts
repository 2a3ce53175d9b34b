// The signed-in parts the controller builds once the deployment is known: the hosted
// authentication client, the account API and the device with its execution session,
// and the workers that a connector activation starts.
import { AccountApi } from "./api/account";
import { DevicesApi } from "./api/devices";
import { createAuthClient } from "./controller/auth-client";
import type { ControllerServices } from "./controller/context";
import { removeStoredDelivery } from "./delivery/storage";
import { deliveryRecordKey } from "./delivery/store";
import { DeviceRegistrations, type RegistrationStorage } from "./registration/registration";
import { DeviceSessions } from "./registration/sessions";
import { runChannelWorker, runModelTurnWorker, settleStoredDelivery } from "./workers";

export function controllerServices(storage: RegistrationStorage): ControllerServices {
  return {
    createAuthClient,
    createAccountApi: (client, shell) => new AccountApi(client, shell),
    createDevices: (client, shell, config) => {
      const devices = new DevicesApi(client);
      const forgetDelivery = (key: string, session: string) => removeStoredDelivery(storage, deliveryRecordKey(key, session));
      return new DeviceSessions(new DeviceRegistrations(storage, shell, config, devices, forgetDelivery), devices);
    },
    workers: { runModelTurnWorker, runChannelWorker, settleStoredDelivery },
  };
}
