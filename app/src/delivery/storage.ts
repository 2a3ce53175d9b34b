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

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Settles with the transaction: a write counts only once it has been committed.
function committed(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error ?? new DOMException("The transaction was aborted", "AbortError"));
  });
}

export class IndexedDbTexts implements SealedTextStore {
  private database: Promise<IDBDatabase> | null = null;

  constructor(
    private readonly factory: IDBFactory,
    private readonly name: string = DELIVERY_DATABASE,
  ) {}

  private open(): Promise<IDBDatabase> {
    if (this.database === null) {
      const opening = new Promise<IDBDatabase>((resolve, reject) => {
        const request = this.factory.open(this.name, 1);
        request.onupgradeneeded = () => request.result.createObjectStore(RECORDS);
        request.onsuccess = () => {
          const db = request.result;
          // Another page that upgrades the database, or the engine closing it, makes the
          // next operation open it again.
          const forget = () => {
            db.close();
            if (this.database === opening) this.database = null;
          };
          db.onversionchange = forget;
          db.onclose = forget;
          resolve(db);
        };
        request.onerror = () => reject(request.error);
        request.onblocked = () => reject(new DOMException("The delivery database is blocked", "InvalidStateError"));
      });
      this.database = opening;
      opening.catch(() => {
        if (this.database === opening) this.database = null;
      });
    }
    return this.database;
  }

  async get(key: string): Promise<string | null> {
    const db = await this.open();
    const transaction = db.transaction(RECORDS, "readonly");
    const [value] = await Promise.all([requestResult(transaction.objectStore(RECORDS).get(key)), committed(transaction)]);
    return value === undefined ? null : (value as string);
  }

  async replace(key: string, expected: string | null, next: string | null): Promise<boolean> {
    const db = await this.open();
    // Strict durability: the record must be on disk before the turn goes on.
    const transaction = db.transaction(RECORDS, "readwrite", { durability: "strict" });
    const records = transaction.objectStore(RECORDS);
    const done = committed(transaction);
    let written = false;
    // The comparison and the write happen inside the one transaction, in the read's own
    // success handler, while the transaction is still active.
    const read = records.get(key);
    read.onsuccess = () => {
      if ((read.result === undefined ? null : read.result) !== expected) return;
      written = true;
      if (next === null) records.delete(key);
      else records.put(next, key);
    };
    await done;
    return written;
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
