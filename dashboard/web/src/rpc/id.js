// The front end's 32-byte identifiers (uids, host ids, hashes, signer ids) and the mapping
// between the backend's byte strings and id objects: replies in, request arguments out.

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

function bytesToHex(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i++) text += HEX[bytes[i] & 0xff];
  return text;
}

export class Id {
  constructor(bytes) {
    this.bytes = bytes;
    this._hex = undefined;
  }

  toString() {
    if (this._hex === undefined) this._hex = bytesToHex(this.bytes);
    return this._hex;
  }

  toJSON() {
    return this.toString();
  }

  equals(other) {
    if (!other) return false;
    const b = other instanceof Id ? other.bytes : other;
    const a = this.bytes;
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  short(n = 8) {
    return this.toString().slice(0, n);
  }

  // Pairs from the start; an odd last digit stands alone. Not validated.
  static fromHex(text) {
    const bytes = new Uint8Array(Math.ceil(text.length / 2));
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
    return new Id(bytes);
  }

  static from(value) {
    return value instanceof Id ? value : new Id(value);
  }
}

const isBytes = (v) => ArrayBuffer.isView(v) && !(v instanceof DataView);

export function toHex(value) {
  if (value === undefined || value === null) return undefined;
  if (typeof value === 'string') return value;
  if (value instanceof Id) return value.toString();
  return bytesToHex(value);
}

// Byte equality through the web view's key comparison where it has one.
export function sameId(a, b) {
  const x = a?.bytes ?? a;
  const y = b?.bytes ?? b;
  if (!isBytes(x) || !isBytes(y)) throw new TypeError('sameId: both sides must be ids or byte arrays');
  if (typeof indexedDB !== 'undefined' && indexedDB.cmp) return indexedDB.cmp(x, y) === 0;
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

// Reply data: every 32-byte byte string, at any depth, becomes an Id.
export function toIds(value) {
  if (value === null || value === undefined) return value;
  if (isBytes(value)) return value.length === 32 ? new Id(value) : value;
  if (Array.isArray(value)) return value.map(toIds);
  if (typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[key] = toIds(value[key]);
    return out;
  }
  return value;
}

// Request arguments: ids go out as their bytes; undefined members are left out of objects.
export function toBytes(value) {
  if (value === null || value === undefined) return value;
  if (value instanceof Id) return value.bytes;
  if (isBytes(value)) return value;
  if (Array.isArray(value)) return value.map(toBytes);
  if (typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) {
      if (value[key] !== undefined) out[key] = toBytes(value[key]);
    }
    return out;
  }
  return value;
}
