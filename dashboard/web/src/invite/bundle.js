// Invite codes: "VESK1:" and the unpadded base64url of a CBOR map that carries an identity's
// uid, name and certificate (and, for a device join, the open join window's code). Building
// one from the core's export, reading one back, and the request payloads sent from one.
import { encode, decode } from 'cbor2';
import { toBytes, toHex } from '../rpc/id.js';

export const BUNDLE_PREFIX = 'VESK1:';
export const BUNDLE_KINDS = ['join', 'contact'];

function toBase64Url(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

// Standard base64 (padding optional) after turning "-" and "_" back; null when it is not.
function fromBase64(text) {
  const standard = text.replaceAll('-', '+').replaceAll('_', '/');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(standard)) return null;
  try {
    const binary = atob(standard);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

const isBytes = (v) => v instanceof Uint8Array;
const isPlainMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !isBytes(v) && !(v instanceof Map);

// One well-formed CBOR item and nothing after it, or undefined.
function decodeExactly(bytes) {
  try {
    return decode(bytes);
  } catch {
    return undefined;
  }
}

export function encodeBundle(kind, name, uid, cert, code) {
  const map = { v: 1, kind, name: name ?? '', uid: toBytes(uid), cert };
  if (code) map.code = code;
  return BUNDLE_PREFIX + toBase64Url(encode(map));
}

// The parsed invite {kind, name, uid, cert, code?}, or null when the text is not one.
export function parseBundle(text) {
  if (typeof text !== 'string') return null;
  const compact = text.replace(/\s+/g, '');
  if (!compact.startsWith(BUNDLE_PREFIX)) return null;
  const bytes = fromBase64(compact.slice(BUNDLE_PREFIX.length));
  if (!bytes || bytes.length === 0) return null;
  const map = decodeExactly(bytes);
  if (!isPlainMap(map)) return null;
  if (map.v !== 1 || !BUNDLE_KINDS.includes(map.kind)) return null;
  if (!isBytes(map.uid) || map.uid.length !== 32) return null;
  if (!isBytes(map.cert) || map.cert.length === 0) return null;
  const parsed = {
    kind: map.kind,
    name: typeof map.name === 'string' ? map.name : '(unknown)',
    uid: map.uid,
    cert: map.cert,
  };
  if (typeof map.code === 'string') parsed.code = map.code;
  return parsed;
}

// Every transport text of every host in the invite's certificate, in order.
export function bundleTransports(parsed) {
  const cert = parsed?.cert && decodeExactly(parsed.cert);
  if (!isPlainMap(cert) || !isBytes(cert.data)) return [];
  const data = decodeExactly(cert.data);
  if (!isPlainMap(data) || !Array.isArray(data.hosts)) return [];
  const out = [];
  for (const host of data.hosts) {
    if (!isPlainMap(host) || !Array.isArray(host.transports)) continue;
    for (const t of host.transports) if (typeof t === 'string') out.push(t);
  }
  return out;
}

const dialable = (host) => isPlainMap(host) && Array.isArray(host.transports) && host.transports.length > 0;
const hostHex = (host) => toHex(host.host_id ?? host.hostId)?.toLowerCase();

// The hosts an invite carries: this device's host when it has transports, else the first
// host in export order that has some; empty when no host can be dialled.
export function chooseHosts(hosts, localHid) {
  const list = Array.isArray(hosts) ? hosts : [];
  const own = localHid ? list.filter((h) => dialable(h) && hostHex(h) === localHid.toLowerCase()) : [];
  if (own.length) return own;
  const first = list.find(dialable);
  return first ? [first] : [];
}

// The certificate: {"data": CBOR of {uid, name, signers, hosts}}.
export function encodeCert(exported, hosts) {
  const data = encode({ uid: exported.uid, name: exported.name ?? '', signers: exported.signers ?? [], hosts });
  return encode({ data });
}

// The invite code of one of the user's identities, or null when the core will not export it
// or no host of it can be dialled.
export async function buildBundle(rpc, uid, kind, code) {
  if (!rpc) return null;
  try {
    const [error, exported] = await rpc.vesk('identity.export', [uid]);
    if (error || !isPlainMap(exported)) return null;
    const [hostError, host] = await rpc.vesk('host.get', []);
    const localHid = !hostError && host?.hid ? toHex(host.hid) : null;
    const plain = toBytes(exported);
    const hosts = chooseHosts(plain.hosts, localHid);
    if (!hosts.length) return null;
    return encodeBundle(kind, plain.name, plain.uid, encodeCert(plain, hosts), code);
  } catch (failure) {
    console.error('Failed to build invite code:', failure);
    return null;
  }
}

// The meta of a device-join request and of a contact request sent from an invite.
export const joinPayload = (code) => encode({ type: 'join-identity', code });
export const contactPayload = () => encode({ type: 'contact' });
