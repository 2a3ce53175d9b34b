// Where the sealed delivery records are kept. The page's local storage holds about
// 5 MiB per origin, less than the sealed record of a large claim, so the records live in
// an IndexedDB database of the page's origin, which keeps what the largest claim needs.
// A record that an earlier build kept in local storage is moved into the database the
// first time it is read, and its old copy removed.

// The page's local storage, as far as the delivery records use it.
export interface DeliveryStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// Sealed texts by key. A value that is not a text comes back as it is; the store
// refuses it.
export interface SealedTextStore {
  get(key: string): Promise<string | null>;
  // Stores `next` (null removes the text) when the stored text is still `expected`;
  // resolves false, writing nothing, when it is not. Rejects when the write failed.
  replace(key: string, expected: string | null, next: string | null): Promise<boolean>;
}

// Local storage as a text store: reading and writing happen in one turn of the event
// loop, so the comparison and the write are one step.
export class LocalTexts implements SealedTextStore {
  constructor(private readonly storage: DeliveryStorage) {}

  async get(key: string): Promise<string | null> {
    return this.storage.getItem(key);
  }

  async replace(key: string, expected: string | null, next: string | null): Promise<boolean> {
    if (this.storage.getItem(key) !== expected) return false;
    if (next === null) this.storage.removeItem(key);
    else this.storage.setItem(key, next);
    return true;
  }
}

export const DELIVERY_DATABASE = "norva-customer-delivery-v1";
const RECORDS = "sealed-records";
// A fresh random version beside every text written: a text of megabytes is compared or
// read back by its version where the same text is known in memory.
const VERSIONS = "record-versions";
// The current layout; an earlier build's database may lack the versions.
const STORES = [RECORDS, VERSIONS];

// Settles with the transaction: a write counts only once it has been committed.
function committed(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error ?? new DOMException("The transaction was aborted", "AbortError"));
  });
}

interface Known {
  text: string;
  version: string;
}

export class IndexedDbTexts implements SealedTextStore {
  private database: Promise<IDBDatabase> | null = null;
  // The text last read or written under each key, with its version.
  private readonly known = new Map<string, Known>();

  constructor(
    private readonly factory: IDBFactory,
    private readonly name: string = DELIVERY_DATABASE,
  ) {}

  private open(): Promise<IDBDatabase> {
    if (this.database === null) {
      const opening = this.openWithLayout();
      this.database = opening;
      opening.then(
        (db) => {
          // Another page that upgrades the database, or the engine closing it, makes the
          // next operation open it again.
          const forget = () => {
            db.close();
            if (this.database === opening) this.database = null;
          };
          db.onversionchange = forget;
          db.onclose = forget;
        },
        () => {
          if (this.database === opening) this.database = null;
        },
      );
    }
    return this.database;
  }

  // Opens the database at whatever version it has; an earlier layout of it (a store
  // missing) is brought to the current one by a version upgrade that adds the missing
  // stores and keeps every record. Another page's upgrade between the two opens makes
  // the version asked for too low: the layout is looked at again.
  private async openWithLayout(): Promise<IDBDatabase> {
    for (let attempt = 0; ; attempt++) {
      const db = await this.request();
      if (STORES.every((store) => db.objectStoreNames.contains(store))) return db;
      const version = db.version + 1;
      db.close();
      try {
        return await this.request(version);
      } catch (error) {
        if (!(error instanceof DOMException && error.name === "VersionError") || attempt >= 2) throw error;
      }
    }
  }

  // One open request; an upgrade (a new database or a version asked for) creates the
  // stores that are missing.
  private request(version?: number): Promise<IDBDatabase> {
    return new Promise<IDBDatabase>((resolve, reject) => {
      const request = version === undefined ? this.factory.open(this.name) : this.factory.open(this.name, version);
      let settled = false;
      request.onupgradeneeded = () => {
        const db = request.result;
        for (const store of STORES) if (!db.objectStoreNames.contains(store)) db.createObjectStore(store);
      };
      request.onsuccess = () => {
        const db = request.result;
        // Blocked earlier and given up on: this late connection must not hold the next
        // upgrade back.
        if (settled) db.close();
        else resolve(db);
        settled = true;
      };
      request.onerror = () => {
        settled = true;
        reject(request.error);
      };
      // A connection of another page that does not close for the upgrade: this operation
      // fails (the store is unavailable) rather than waiting for ever; the upgrade goes on
      // once that connection closes, and the next operation finds the new layout.
      request.onblocked = () => {
        if (settled) return;
        settled = true;
        reject(new DOMException("The delivery database is blocked", "InvalidStateError"));
      };
    });
  }

  // Inside an active transaction: hands the stored text to `use`, reading the text
  // itself only when its version is not the one known.
  private current(transaction: IDBTransaction, key: string, use: (text: unknown, version: unknown) => void): void {
    const version = transaction.objectStore(VERSIONS).get(key);
    version.onsuccess = () => {
      const known = this.known.get(key);
      if (known !== undefined && version.result === known.version) {
        use(known.text, known.version);
        return;
      }
      const text = transaction.objectStore(RECORDS).get(key);
      text.onsuccess = () => use(text.result === undefined ? null : text.result, version.result);
    };
  }

  async get(key: string): Promise<string | null> {
    const db = await this.open();
    const transaction = db.transaction([RECORDS, VERSIONS], "readonly");
    const done = committed(transaction);
    let found: unknown = null;
    this.current(transaction, key, (text, version) => {
      found = text;
      if (typeof text === "string" && typeof version === "string") this.known.set(key, { text, version });
      else this.known.delete(key);
    });
    await done;
    return found as string | null;
  }

  async replace(key: string, expected: string | null, next: string | null): Promise<boolean> {
    const db = await this.open();
    // Strict durability: the record must be on disk before the turn goes on.
    const transaction = db.transaction([RECORDS, VERSIONS], "readwrite", { durability: "strict" });
    const done = committed(transaction);
    let written: Known | null | undefined;
    // The comparison and the write happen inside the one transaction, in its own
    // success handlers, while the transaction is still active.
    this.current(transaction, key, (text) => {
      if (text !== expected) return;
      const records = transaction.objectStore(RECORDS);
      const versions = transaction.objectStore(VERSIONS);
      if (next === null) {
        records.delete(key);
        versions.delete(key);
        written = null;
      } else {
        written = { text: next, version: crypto.randomUUID() };
        records.put(next, key);
        versions.put(written.version, key);
      }
    });
    try {
      await done;
    } catch (error) {
      this.known.delete(key);
      throw error;
    }
    if (written === undefined) return false;
    if (written === null) this.known.delete(key);
    else this.known.set(key, written);
    return true;
  }
}

// The database first; a record found only in local storage is moved into the database
// and then removed from local storage. Once the database holds a record, a copy left
// in local storage is an outdated one and goes.
export class MigratingTexts implements SealedTextStore {
  constructor(
    private readonly primary: SealedTextStore,
    private readonly legacy: DeliveryStorage,
  ) {}

  async get(key: string): Promise<string | null> {
    const old = this.legacy.getItem(key);
    if (old === null) return this.primary.get(key);
    if ((await this.primary.get(key)) === null) await this.primary.replace(key, null, old);
    const current = await this.primary.get(key);
    if (current !== null && this.legacy.getItem(key) === old) this.legacy.removeItem(key);
    return current;
  }

  replace(key: string, expected: string | null, next: string | null): Promise<boolean> {
    return this.primary.replace(key, expected, next);
  }
}

// The record storage of this page: its IndexedDB database with the records of earlier
// builds moved over from local storage; local storage alone where the engine has no
// IndexedDB.
let pageDatabase: IndexedDbTexts | null = null;

export function deliveryTexts(local: DeliveryStorage): SealedTextStore {
  const factory = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (!factory) return new LocalTexts(local);
  pageDatabase ??= new IndexedDbTexts(factory);
  return new MigratingTexts(pageDatabase, local);
}

// Whether a record is stored under `key` (activation and session shutdown ask before
// they pass a session).
export async function hasStoredDelivery(local: DeliveryStorage, key: string): Promise<boolean> {
  return (await deliveryTexts(local).get(key)) !== null;
}

// Removes whatever record is stored under `key`, for a record nothing can use any more.
export async function removeStoredDelivery(local: DeliveryStorage, key: string): Promise<void> {
  const texts = deliveryTexts(local);
  // A text that changes between the read and the removal is read again, a few times.
  for (let attempt = 0; attempt < 3; attempt++) {
    const text = await texts.get(key);
    if (text === null || (await texts.replace(key, text, null))) return;
  }
  throw new Error("connector_delivery_write_failed");
}
