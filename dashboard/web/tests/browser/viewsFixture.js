// A populated backend for the settings, apps, schema and inspector views: two own identities,
// contacts, connections on both identities, relays, ICE and uTP slots, the dashboard's
// document types with documents and a signer history, and local apps. Tests take it whole or
// override parts.
import { scriptedBackend, testId } from '../harness/scriptedBackend.js';
import { connection, iceSlot, networkCore, utpSlot } from '../harness/networkCore.js';
import { documentStore, hashOf, storedDocument } from '../harness/documentStore.js';
import { app, appsCore } from '../harness/appsCore.js';

export const ALICE = testId(1);
export const BOB = testId(2);
export const CAROL = testId(3);
export const WORK = testId(4);
export const STRANGER = testId(30);
export const THIS_HOST = testId(9);

export const identities = [
  { uid: ALICE, name: 'Alice', privkey: true, contacts: [BOB, CAROL], signers: [], hosts: [{ hostId: testId(5), name: 'laptop' }, { host_id: THIS_HOST, name: 'desk' }] },
  { uid: WORK, name: 'Alice at Work', privkey: true, contacts: [], signers: [], hosts: [{ hostId: THIS_HOST }] },
  { uid: BOB, name: 'Bob', privkey: false, hosts: [{ hostId: testId(7), name: 'bob-desktop' }] },
  { uid: CAROL, name: 'Carol Montgomery-Vanderbilt', privkey: false, hosts: [{ hostId: testId(8) }] },
];

export const connections = [
  connection(3, { luid: ALICE, ruid: BOB, rhid: testId(7) }),
  connection(5, { luid: ALICE, ruid: CAROL, rhid: testId(8), relay: true, transport: 'TCP', outgoing: false, age: 7322, bytesIn: 3_400_000, bytesOut: 912_000, remoteAddress: '203.0.113.10:40000' }),
  connection(9, { luid: WORK, ruid: STRANGER, rhid: testId(31), age: 8, bytesIn: 512, bytesOut: 300, ageSinceLastPing: -1, idleInput: undefined }),
];

export const relays = [
  { host: '203.0.113.10:40000', connected: true, state: 'READY', uid: ALICE },
  { host: '203.0.113.10:40000', connected: false, state: 'CONNECTING', uid: WORK },
  { host: '198.51.100.7:40000', connected: true, state: 'READY', uid: ALICE },
  { host: '198.51.100.7:40000', connected: true, state: 'READY', uid: WORK },
];

export const iceSlots = [iceSlot(0, { luid: ALICE, ruid: BOB }), iceSlot(3, { luid: WORK, ruid: STRANGER, state: 'CONNECTING', upgradeState: 'none', initiator: false, retryCount: 2, upgradeAge: -1, age: 17 })];
export const utpSlots = [utpSlot(0), utpSlot(4, { state: 'connecting', age: 75, bytesSent: 0, bytesRecv: 0 }), utpSlot(7, { hasIceAgent: false, age: 31, hasLibutp: false, state: 'closing' })];

const signer = (seed, name) => ({ signerId: testId(seed), pubkey: testId(seed + 100), ...(name ? { name } : {}) });

// Documents: the two own identities with their signers, two contacts, and a note with a long
// history.
export const IDENTITY_DOC = hashOf(40);
export const LONG_DOC = hashOf(44);
export const documents = [
  storedDocument({ seed: 40, type: 'identity', name: 'Alice', extra: { signers: [signer(50, 'laptop'), signer(51, 'desk')], write: { '*': 'hash', $delete: 'hash' } }, signed: [{ uid: ALICE, signerId: testId(50), sign: new Uint8Array(64).fill(0xab), algo: 'ed25519', claim: new TextEncoder().encode('genesis') }], verdicts: [true], editCount: 2, owner: ALICE }),
  storedDocument({ seed: 41, type: 'identity', name: 'Alice at Work', extra: { signers: [signer(52)] } }),
  storedDocument({ seed: 42, type: 'contact', name: 'Bob', owner: ALICE, extra: { contactUid: BOB, write: { '*': 'uid' } } }),
  storedDocument({ seed: 43, type: 'contact', owner: ALICE, extra: { contactUid: CAROL } }),
  storedDocument({
    seed: 44,
    type: 'request',
    name: 'Long history',
    owner: ALICE,
    editCount: 120,
    share: { ref: hashOf(40) },
    signed: [
      { uid: ALICE, signerId: testId(50), sign: new Uint8Array(64).fill(0x11), algo: 'ed25519' },
      { uid: WORK, signerId: testId(52), sign: new Uint8Array(64).fill(0x22), algo: 'ed25519', claim: 'countersigned by the work identity after the move to the new office' },
    ],
    verdicts: [true, false],
  }),
];

export const temporal = {
  identity_signers: {
    [Buffer.from(IDENTITY_DOC).toString('hex')]: [
      { signerId: testId(50), pubkey: testId(150), name: 'laptop', docHash: IDENTITY_DOC, addedAt: 1_741_078_020_000, addedBy: ALICE },
      { signerId: testId(51), pubkey: testId(151), name: 'desk', docHash: IDENTITY_DOC, addedAt: 1_741_164_420_000, addedBy: ALICE },
      { signerId: testId(53), pubkey: testId(153), name: 'old phone', docHash: IDENTITY_DOC, addedAt: 1_741_000_000_000, addedBy: ALICE, removedAt: 1_741_250_000_000, removedBy: testId(50) },
    ],
  },
};

export const apps = [
  app({ seed: 60, name: 'Dashboard', admin: true, online: true, protocol: 'dashboard' }),
  app({ seed: 61, name: 'Notes', online: true, protocol: 'notes', identities: [ALICE] }),
  app({ seed: 62, name: 'Photos' }),
  app({ seed: 63, name: 'Calendar sync for a very long application name that keeps going', online: true, protocol: 'calendar', identities: [ALICE, testId(77)] }),
];

export const peers = {
  [Buffer.from(testId(61)).toString('hex')]: [
    { ruid: BOB, rhid: testId(7), bytesIn: 20480, bytesOut: 4096, transport: 'utp' },
    { ruid: STRANGER, rhid: testId(31), bytesIn: 100, bytesOut: 2_500_000, transport: 'tcp' },
  ],
};

// The whole backend; options replace the parts they name.
export function viewsBackend(options = {}) {
  const net = networkCore({ connections, relays, ice: iceSlots, utp: utpSlots, ownUids: [ALICE, WORK], identities: options.identities ?? identities, ...options.network });
  const store = documentStore({ documents, temporal, ...options.store });
  const appDb = appsCore({ apps, settings: { [Buffer.from(testId(61)).toString('hex') + ':' + Buffer.from(ALICE).toString('hex')]: { mode: 'allow', contacts: [BOB] } }, peers, ...options.apps });
  const backend = scriptedBackend({
    identities: options.identities ?? identities,
    core: { ...net.core, ...appDb.core, 'host.get': () => ({ hid: THIS_HOST, port: 38001, name: 'test-host' }), ...options.core },
    methods: { ...net.methods, ...store.methods, ...options.methods },
  });
  net.attach(backend);
  store.attach(backend);
  appDb.attach(backend);
  return { backend, net, store, apps: appDb };
}
