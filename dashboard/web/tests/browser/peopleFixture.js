// A backend with a filled people view: two own identities (Alice with four devices in each
// state, three contacts and two pending requests; Work with none), a nearby stranger, and the
// core operations behind invites and join windows. Invites of other people are built here the
// way their devices build them.
import { encode } from 'cbor2';
import { scriptedBackend, testId } from '../harness/scriptedBackend.js';
import { encodeBundle, encodeCert } from '../../src/invite/bundle.js';

export const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

export const ALICE = testId(1);
export const WORK = testId(4);
export const LOCAL_HOST = testId(9); // host.get's hid in the scripted backend

const alice = {
  uid: ALICE,
  name: 'Alice',
  privkey: true,
  contacts: [testId(2), testId(3), testId(7)],
  signers: [
    { signerId: testId(21), name: 'Laptop', fingerprint: 'QWER-TY23' },
    { signerId: testId(22), name: 'Phone', fingerprint: 'ASDF-GH45' },
  ],
  hosts: [
    { hostId: LOCAL_HOST, name: 'laptop', role: 'Desktop', transports: ['tcp://192.168.1.20:38001', 'relay://203.0.113.5:38002'], public: true },
    { hostId: testId(10), name: 'phone', transports: ['relay://203.0.113.5:38002'] },
    { host_id: testId(11), name: 'studio' },
    { hostId: testId(12) },
  ],
};

export const fixtureIdentities = () => [
  alice,
  { uid: WORK, name: 'Work', privkey: true, contacts: [], signers: [{ signerId: testId(23), fingerprint: 'ZXCV-BN67' }], hosts: [{ hostId: LOCAL_HOST, name: 'laptop', transports: ['tcp://192.168.1.20:38001'] }] },
  {
    uid: testId(2),
    name: 'Bob',
    privkey: false,
    signers: [{ signerId: testId(24), name: 'Bob\'s laptop', fingerprint: 'BOBB-LAP2' }],
    hosts: [{ hostId: testId(13), role: 'desktop', transports: ['tcp://192.168.1.31:38001', 'relay://203.0.113.5:38002'] }],
  },
  { uid: testId(3), name: 'Carol', privkey: false },
  { uid: testId(7), name: '', privkey: false },
];

export const joinRequest = { hash: testId(30), luid: ALICE, ruid: testId(31), kind: 'join', status: 'pending', name: 'Alice', device: 'Pixel 8', fingerprint: 'K7QX-M2PA' };
export const contactRequest = { hash: testId(32), luid: ALICE, ruid: testId(33), kind: 'contact', status: 'pending', name: 'Erin' };

// The core's export of an own identity, as identity.export answers it.
export function exportOf(entry) {
  const out = { uid: entry.uid, name: entry.name, signers: (entry.signers ?? []).map((s) => ({ signerId: s.signerId, pubkey: testId(60), ...(s.name ? { name: s.name } : {}) })) };
  const hosts = (entry.hosts ?? []).map((h) => ({ host_id: h.hostId ?? h.host_id, ...(h.name ? { name: h.name } : {}), ...(h.transports ? { transports: h.transports } : {}) }));
  if (hosts.length) out.hosts = hosts;
  return out;
}

// Someone else's invite: a contact invite of "Dana" or a join invite of "Alice (other device)".
export function inviteOf({ kind = 'contact', name = 'Dana', uid = testId(40), code, transports = ['relay://203.0.113.9:38002'] } = {}) {
  const cert = encodeCert({ uid, name, signers: [{ signerId: testId(41), pubkey: testId(42) }] }, [{ host_id: testId(43), transports }]);
  return encodeBundle(kind, name, uid, cert, code);
}

export function peopleBackend({ identities = fixtureIdentities(), requests = [], methods = {}, core = {} } = {}) {
  const backend = scriptedBackend({
    identities,
    requests,
    methods: {
      'joinWindow.open': () => ({ code: '482913', expires: 1600, ttl: 600 }),
      'joinWindow.close': () => true,
      'directory.find': ([search]) => (search instanceof Uint8Array && hex(search) === hex(ALICE) ? [{ uid: ALICE, name: 'Alice', cert: { data: new Uint8Array([1]) } }] : []),
      ...methods,
    },
    core: {
      'identity.export': ([uid]) => exportOf(backend.state.identities.find((i) => hex(i.uid) === hex(uid))),
      'identity.sign': ([uid]) => ({ uid, signerId: testId(21), sign: new Uint8Array(64) }),
      'connection.list': () => [{ cid: 0, rhid: testId(11) }],
      'nearby.list': () => [{ type: 'local', name: 'Frank', ruid: testId(50), rhid: testId(51) }],
      ...core,
    },
  });
  return backend;
}

export const cborOf = (value) => encode(value);
