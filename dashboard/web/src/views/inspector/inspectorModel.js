// The document inspector's readings of the debug replies: ids turned into hex text, the byte
// forms a signature field may arrive in, an edit's update operators, the sharing policy's
// reference, and the lines that describe the effective sharing.
import { decode } from 'cbor2';
import { Id, toHex } from '../../rpc/id.js';

const HEX64 = /^[0-9a-fA-F]{64}$/;
const isBytes = (v) => v instanceof Id || (ArrayBuffer.isView(v) && !(v instanceof DataView));

// The bytes of a value in any of the forms a byte field arrives in, or undefined.
function bytesOf(value) {
  if (value instanceof Id) return value.bytes;
  if (isBytes(value)) return value;
  if (Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b < 256)) return Uint8Array.from(value);
  if (value && typeof value === 'object' && value.data !== undefined) return bytesOf(value.data);
  return undefined;
}

// Text stays as it is; bytes in any form become lowercase hex.
export function hexText(value) {
  if (typeof value === 'string') return value;
  const bytes = bytesOf(value);
  return bytes ? toHex(bytes) : undefined;
}

// Text stays as it is; bytes in any form become their UTF-8 text.
export function utf8Text(value) {
  if (typeof value === 'string') return value;
  const bytes = bytesOf(value);
  return bytes ? new TextDecoder().decode(bytes) : undefined;
}

// A claim as a reader can take it: readable UTF-8 text as it is; a CBOR map or array (what
// the store signs with: {time, type, intent}) as that value in short text form; anything
// else as hex.
export function claimText(value) {
  if (typeof value === 'string') return value;
  const bytes = bytesOf(value);
  if (!bytes) return undefined;
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    // eslint-disable-next-line no-control-regex
    if (!/[\u0000-\u0008\u000e-\u001f\u007f-\u009f\ufffd]/.test(text)) return text;
  } catch {
    // not text
  }
  try {
    const claim = decode(bytes);
    if (claim && typeof claim === 'object') return shortText(claim);
  } catch {
    // not CBOR either
  }
  return toHex(bytes);
}

function shortText(value) {
  if (value instanceof Map) return '{' + [...value].map(([k, v]) => `${shortText(k)}: ${shortText(v)}`).join(', ') + '}';
  if (Array.isArray(value)) return '[' + value.map(shortText).join(', ') + ']';
  if (value instanceof Uint8Array) return toHex(value);
  if (value && typeof value === 'object') return '{' + Object.entries(value).map(([k, v]) => `${k}: ${shortText(v)}`).join(', ') + '}';
  if (typeof value === 'string') return JSON.stringify(value);
  return String(value);
}

export const middle = (hex, n) => (hex ? hex.slice(0, n) + '...' + hex.slice(-n) : '');

const EDIT_IDS = ['hash', 'uid', 'root', 'prev'];

export function normalizeEdit(edit) {
  if (!edit || typeof edit !== 'object') return edit;
  const out = { ...edit };
  for (const key of EDIT_IDS) if (out[key] !== undefined && out[key] !== null) out[key] = hexText(out[key]);
  return out;
}

export function normalizeInspection(reply) {
  const out = { ...reply };
  if (out.hash !== undefined && out.hash !== null) out.hash = hexText(out.hash);
  if (out.owner !== undefined && out.owner !== null) out.owner = hexText(out.owner);
  if (out.versions && Array.isArray(out.versions.edits)) out.versions = { ...out.versions, edits: out.versions.edits.map(normalizeEdit) };
  return out;
}

// The signature list: an array, or a map whose "signatures" is that array.
export function signatureList(signatures) {
  if (Array.isArray(signatures)) return signatures;
  if (signatures && Array.isArray(signatures.signatures)) return signatures.signatures;
  return [];
}

export function signatureView(sig) {
  return { uid: hexText(sig?.uid), sign: hexText(sig?.sign), algo: sig?.algo, claim: claimText(sig?.claim) };
}

export function verdictText(result) {
  if (result?.valid === true) return 'Valid';
  if (result?.valid === false) return 'Invalid';
  return 'Unknown';
}

const OPERATORS = ['$set', '$unset', '$push', '$pull', '$addToSet', '$inc', '$delete'];
const ENVELOPE_KEYS = new Set(['uid', 'prev', 'root', 'time', '_type', 'share', 'write', 'hash', 'depth']);

const operatorsOf = (map) => (map && typeof map === 'object' ? OPERATORS.filter((k) => Object.hasOwn(map, k)) : []);

// An edit as its update operators, found at its top level or in the envelope's "update"; an
// edit without any, whole but for its envelope keys.
export function editOperators(edit) {
  for (const source of [edit, edit?.update]) {
    const ops = operatorsOf(source);
    if (ops.length) return Object.fromEntries(ops.map((k) => [k, source[k]]));
  }
  return Object.fromEntries(Object.entries(edit ?? {}).filter(([k]) => !ENVELOPE_KEYS.has(k)));
}

export function withoutType(doc) {
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return doc;
  const { _type, ...rest } = doc;
  return rest;
}

// The hex of a policy's reference, for the lookup; undefined without one.
export const refHex = (policy) => (policy?.ref === undefined || policy?.ref === null ? undefined : hexText(policy.ref));

// What the lookup is sent: the hash's bytes when the reference is a hash, else the text as it
// is (the backend then answers an error and the reference stays unresolved).
export const refArgument = (hex) => (HEX64.test(hex ?? '') ? Id.fromHex(hex.toLowerCase()) : hex);

const nonEmpty = (map) => map && typeof map === 'object' && Object.keys(map).length > 0;

// The lines of the effective sharing, in order. shown: {policy, inherited?: {hex, type}}.
export function sharingLines(shown) {
  const policy = shown?.policy;
  if (policy === undefined || policy === null) return [{ kind: 'none' }];
  const lines = [];
  if (policy.self) lines.push({ kind: 'self' });
  if (shown.inherited) lines.push({ kind: 'inherited', type: shown.inherited.type || 'document', hex: shown.inherited.hex });
  if (policy.public) lines.push({ kind: 'public', license: policy.public.license });
  if (nonEmpty(policy.users)) lines.push({ kind: 'users', entries: Object.entries(policy.users).map(([uid, v]) => ({ id: uid, license: v?.license })) });
  if (nonEmpty(policy.groups)) lines.push({ kind: 'groups', entries: Object.entries(policy.groups).map(([id, v]) => ({ id, license: v?.license })) });
  const hasRef = policy.ref !== undefined && policy.ref !== null;
  if (hasRef) lines.push({ kind: 'unresolved', ref: hexText(policy.ref) });
  if (!policy.public && !nonEmpty(policy.users) && !nonEmpty(policy.groups) && !hasRef) lines.push({ kind: 'private' });
  return lines;
}
