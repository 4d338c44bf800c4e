import { describe, expect, it, vi } from 'vitest';
import { encode, decode } from 'cbor2';
import { Id, toIds } from '../rpc/id.js';
import {
  buildBundle,
  bundleTransports,
  chooseHosts,
  contactPayload,
  encodeBundle,
  encodeCert,
  joinPayload,
  parseBundle,
} from './bundle.js';

const bytes = (n, fill) => new Uint8Array(n).fill(fill);
const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const UID = bytes(32, 0xff); // base64 of 0xff bytes is "/", so the url form holds "_"
const HOST_A = bytes(32, 0xa1);
const HOST_B = bytes(32, 0xb2);
const cert = (hosts) => encodeCert({ uid: UID, name: 'Ada', signers: [{ signerId: bytes(32, 3), pubkey: bytes(32, 4) }] }, hosts);
const CERT = cert([{ host_id: HOST_A, transports: ['tcp://10.0.0.1:38001'] }]);

// A code text for any map, as a peer (or a damaged copy) could produce it.
const codeOf = (map, extra = []) => 'VESK1:' + Buffer.from([...encode(map), ...extra]).toString('base64url');
const mapOf = (text) => decode(new Uint8Array(Buffer.from(text.slice(6), 'base64url')));
const good = { v: 1, kind: 'contact', name: 'Ada', uid: UID, cert: CERT };
const without = (key) => Object.fromEntries(Object.entries(good).filter(([k]) => k !== key));

describe('encodeBundle', () => {
  it('writes v, kind, name, uid, cert and then code, in that order, under the prefix', () => {
    const join = encodeBundle('join', 'Ada', new Id(UID), CERT, '123456');
    expect(join.startsWith('VESK1:pmF2AWRraW5k')).toBe(true);
    const map = mapOf(join);
    expect(Object.keys(map)).toEqual(['v', 'kind', 'name', 'uid', 'cert', 'code']);
    expect(map).toEqual({ v: 1, kind: 'join', name: 'Ada', uid: UID, cert: CERT, code: '123456' });
    expect(join).not.toMatch(/[+/=]/);
  });

  it.each([
    ['no code', undefined],
    ['an empty code', ''],
  ])('a contact code, or a join code with %s, has five entries', (_, code) => {
    const text = encodeBundle('contact', 'Ada', UID, CERT, code);
    expect(text.startsWith('VESK1:pWF2AWRraW5k')).toBe(true);
    expect(Object.keys(mapOf(text))).toEqual(['v', 'kind', 'name', 'uid', 'cert']);
  });

  it('reads back as it was written', () => {
    expect(parseBundle(encodeBundle('join', 'Ada', UID, CERT, '004200'))).toEqual({ kind: 'join', name: 'Ada', uid: UID, cert: CERT, code: '004200' });
  });
});

describe('parseBundle', () => {
  const text = codeOf(good);
  const standard = Buffer.from(encode(good)).toString('base64');
  it.each([
    ['a whole code', text, { kind: 'contact', name: 'Ada' }],
    ['spaces and line breaks inside', text.slice(0, 20) + ' \n ' + text.slice(20, 50) + '\r\n\t' + text.slice(50) + '\n', { kind: 'contact' }],
    ['standard base64 with padding', 'VESK1:' + standard, { kind: 'contact' }],
    ['no name', codeOf(without('name')), { name: '(unknown)' }],
    ['a name that is not text', codeOf({ ...good, name: 7 }), { name: '(unknown)' }],
    ['a numeric code (left out)', codeOf({ ...good, kind: 'join', code: 123456 }), { kind: 'join' }],
    ['extra keys (ignored)', codeOf({ ...good, extra: [1, 2], note: 'x' }), { kind: 'contact', uid: UID }],
  ])('accepts %s', (_, input, expected) => {
    const parsed = parseBundle(input);
    expect(parsed).toMatchObject(expected);
    expect(parsed.cert).toEqual(CERT);
    expect('code' in parsed).toBe(false);
  });

  it('the padded standard form really differs from the url form', () => {
    expect(standard).toMatch(/[+/]/);
    expect(standard.endsWith('=')).toBe(true);
  });

  it.each([
    ['an empty text', ''],
    ['the prefix alone', 'VESK1:'],
    ['the prefix in lower case', text.replace('VESK1:', 'vesk1:')],
    ['another prefix', text.replace('VESK1:', 'VESK2:')],
    ['a character outside base64', text.slice(0, 30) + '.' + text.slice(31)],
    ['padding in the middle', text.slice(0, 30) + '=' + text.slice(30)],
    ['a truncated code', text.slice(0, text.length - 12)],
    ['bytes after the map', codeOf(good, [0x00])],
    ['version 2', codeOf({ ...good, v: 2 })],
    ['no version', codeOf(without('v'))],
    ['kind "device"', codeOf({ ...good, kind: 'device' })],
    ['a 31-byte uid', codeOf({ ...good, uid: bytes(31, 1) })],
    ['a uid as text', codeOf({ ...good, uid: hex(UID) })],
    ['an empty cert', codeOf({ ...good, cert: new Uint8Array(0) })],
    ['a cert as text', codeOf({ ...good, cert: 'cert' })],
    ['an array instead of a map', codeOf([1, 'contact', 'Ada', UID, CERT])],
    ['a map with integer keys', codeOf(new Map([[1, 1]]))],
    ['not text at all', null],
  ])('refuses %s', (_, input) => {
    expect(parseBundle(input)).toBeNull();
  });
});

describe('bundleTransports', () => {
  const withCert = (c) => ({ kind: 'contact', name: 'Ada', uid: UID, cert: c });
  it.each([
    ['every text of every host, in order', cert([{ host_id: HOST_A, transports: ['a', 7, 'b'] }, { host_id: HOST_B }, { transports: ['c'] }]), ['a', 'b', 'c']],
    ['hosts without transports', cert([{ host_id: HOST_A, transports: [] }]), []],
    ['hosts that are not a list', encode({ data: encode({ uid: UID, hosts: 'x' }) }), []],
    ['data that is not bytes', encode({ data: 'text' }), []],
    ['a cert that is not CBOR', new Uint8Array([0xff, 0x00]), []],
  ])('%s', (_, c, expected) => {
    expect(bundleTransports(withCert(c))).toEqual(expected);
  });
});

describe('chooseHosts', () => {
  const own = { host_id: HOST_A, name: 'this', transports: ['relay://1.2.3.4:5'] };
  const other = { host_id: HOST_B, transports: ['tcp://10.0.0.2:38001'] };
  const bare = { host_id: HOST_A, name: 'this' };
  it.each([
    ['this device\'s host when it can be dialled', [other, own], hex(HOST_A), [own]],
    ['the id under hostId as well', [other, { hostId: HOST_A, transports: ['x'] }], hex(HOST_A), [{ hostId: HOST_A, transports: ['x'] }]],
    ['the first dialable host when this device\'s has no transports', [bare, other], hex(HOST_A), [other]],
    ['the first dialable host when this device is unknown', [bare, other, own], null, [other]],
    ['nothing when no host can be dialled', [bare, { host_id: HOST_B, transports: [] }], hex(HOST_A), []],
    ['nothing without hosts', undefined, hex(HOST_A), []],
  ])('%s', (_, hosts, localHid, expected) => {
    expect(chooseHosts(hosts, localHid)).toEqual(expected);
  });
});

describe('buildBundle', () => {
  // The core's export as the page receives it: 32-byte strings arrive as Ids.
  const exported = toIds({
    uid: UID,
    name: 'Ada',
    signers: [{ signerId: bytes(32, 3), pubkey: bytes(32, 4), name: 'laptop' }],
    hosts: [
      { host_id: HOST_B, transports: ['tcp://10.0.0.2:38001'] },
      { host_id: HOST_A, name: 'this', transports: ['relay://1.2.3.4:5'] },
    ],
    headHash: bytes(32, 9),
  });
  const rpcOf = (replies) => ({ vesk: vi.fn(async (op) => replies[op] ?? [{ code: 500, msg: 'no' }]) });

  it('certifies this device\'s host with the export\'s signers, all ids as bytes', async () => {
    const rpc = rpcOf({ 'identity.export': [null, exported], 'host.get': [null, { hid: new Id(HOST_A) }] });
    const parsed = parseBundle(await buildBundle(rpc, new Id(UID), 'join', '111222'));
    expect(parsed).toEqual({ kind: 'join', name: 'Ada', uid: UID, cert: parsed.cert, code: '111222' });
    const data = decode(decode(parsed.cert).data);
    expect(Object.keys(data)).toEqual(['uid', 'name', 'signers', 'hosts']);
    expect(data).toEqual({
      uid: UID,
      name: 'Ada',
      signers: [{ signerId: bytes(32, 3), pubkey: bytes(32, 4), name: 'laptop' }],
      hosts: [{ host_id: HOST_A, name: 'this', transports: ['relay://1.2.3.4:5'] }],
    });
    expect(rpc.vesk.mock.calls.map((c) => c[0])).toEqual(['identity.export', 'host.get']);
  });

  it('takes the first dialable host when host.get fails', async () => {
    const rpc = rpcOf({ 'identity.export': [null, exported] });
    const parsed = parseBundle(await buildBundle(rpc, new Id(UID), 'contact'));
    expect(decode(decode(parsed.cert).data).hosts).toEqual([{ host_id: HOST_B, transports: ['tcp://10.0.0.2:38001'] }]);
    expect(parsed.code).toBeUndefined();
  });

  it.each([
    ['the export fails', { 'identity.export': [{ code: 500, msg: 'vesk identity.export: rpc error 343: Failed to export identity.' }] }],
    ['the export is empty', { 'identity.export': [null, null] }],
    ['no host has transports', { 'identity.export': [null, { ...exported, hosts: [{ host_id: new Id(HOST_A) }] }], 'host.get': [null, { hid: new Id(HOST_A) }] }],
    ['the identity has no hosts', { 'identity.export': [null, { uid: new Id(UID), name: 'Ada', signers: [] }] }],
  ])('gives nothing when %s', async (_, replies) => {
    expect(await buildBundle(rpcOf(replies), new Id(UID), 'contact')).toBeNull();
  });
});

describe('request payloads', () => {
  it.each([
    ['a device join', joinPayload('012345'), 'a2' + '6474797065' + '6d' + '6a6f696e2d6964656e74697479' + '64' + '636f6465' + '66' + '303132333435'],
    ['a contact', contactPayload(), 'a1' + '6474797065' + '67' + '636f6e74616374'],
  ])('%s is the CBOR map with type first', (_, payload, expected) => {
    expect(hex(payload)).toBe(expected);
  });
});
