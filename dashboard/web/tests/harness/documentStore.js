// The application base's document store as the schema explorer and the document inspector see
// it, for a scripted backend: the registered types ("schema.allCapabilities"), listing
// ("debug.ds.list"), inspection with its edit history newest first ("debug.document.inspect",
// "debug.document.edits"), verification ("debug.document.verify"), delete and purge with the
// signals the backend sends, and the rendered temporal tables ("schema.temporal"). Replies have
// the backend's shapes; errors its codes and texts.
//
//   const store = documentStore({ documents: [storedDocument({ seed: 40, type: 'identity' })] });
//   const backend = scriptedBackend({ methods: store.methods });
//   store.attach(backend);
import { rpcError } from './scriptedBackend.js';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// A 32-byte hash told apart by two numbers.
export function hashOf(a, b = 0) {
  const bytes = new Uint8Array(32).fill(a);
  bytes[30] = b >> 8;
  bytes[31] = b & 0xff;
  return bytes;
}

// The six types the dashboard registers, as "schema.allCapabilities" describes them.
export const DASHBOARD_TYPES = {
  identity: { type: 'identity', meta: { label: {} }, fields: { signers: { temporal: { table: 'identity_signers', key: 'signerId' } } }, actions: [] },
  contact: { type: 'contact', meta: { label: {} }, fields: {}, actions: [] },
  introduction: { type: 'introduction', meta: { label: {} }, fields: {}, actions: [] },
  'introduction-request': { type: 'introduction-request', meta: { label: {} }, fields: {}, actions: [] },
  pullRoots: { type: 'pullRoots', meta: { label: {} }, fields: {}, actions: [] },
  request: { type: 'request', meta: { label: {} }, fields: {}, actions: [] },
};

// A stored document with its edit log: `editCount` edits after the genesis, each setting
// "note" and signed by the owner; `verdicts` are what verification finds per signature. Its
// hash is hashOf(seed) unless given (an identity document is stored under its uid).
export function storedDocument({ seed, hash = hashOf(seed), type = 'contact', name, owner = null, time = 1_700_000_000_000, editCount = 0, share = { self: true }, signed = null, verdicts = [], extra = {}, rendered = true } = {}) {
  const doc = { _type: type, time, share, ...(owner ? { uid: owner } : {}), ...(name !== undefined ? { name } : {}), ...(signed ? { signed } : {}), ...extra };
  const edits = [];
  let prev = hash;
  for (let i = 1; i <= editCount; i++) {
    const editTime = time + i * 60_000;
    const envelope = { root: hash, prev, uid: owner ?? hashOf(seed, 0xffff), time: editTime, update: { $set: { note: `revision ${i}` } } };
    const entryHash = hashOf(seed, i);
    edits.push({ envelope, hash: entryHash, time: editTime, receivedAt: editTime + 15, signed: owner ? [{ uid: owner, sign: new Uint8Array(64).fill(seed), algo: 'ed25519' }] : undefined });
    prev = entryHash;
  }
  return { hash, doc, edits, verdicts, rendered };
}

function stateAfter(doc, edits, count) {
  const state = { ...doc };
  for (const e of edits.slice(0, count)) Object.assign(state, e.envelope.update.$set);
  return state;
}

// The version history window: edits newest first, after `offset`, at most `limit`.
function history(record, limit, offset) {
  const newestFirst = record.edits.map((e, i) => ({ e, i })).reverse().slice(offset, offset + limit);
  return {
    original: record.doc,
    states: newestFirst.map(({ i }) => stateAfter(record.doc, record.edits, i + 1)),
    edits: newestFirst.map(({ e }) => ({ ...e.envelope, hash: e.hash, receivedAt: e.receivedAt, updatedAt: e.time, ...(e.signed ? { signed: e.signed } : {}) })),
    editCount: record.edits.length,
  };
}

const windowArg = (value, fallback) => (Number.isInteger(value) && value >= 0 ? value : fallback);

function hashArg(args) {
  if (!Array.isArray(args)) throw rpcError(400, 'args must be array');
  if (!args.length) throw rpcError(400, 'missing [hash: bytes]');
  if (!(args[0] instanceof Uint8Array)) throw rpcError(400, 'expected [hash: bytes]');
  if (args[0].length !== 32) throw rpcError(400, 'hash must be 32 bytes');
  return args[0];
}

export function documentStore({ documents = [], types = DASHBOARD_TYPES, temporal = {} } = {}) {
  const state = { documents: [...documents], trash: [], types, temporal };
  let backend = null;
  const signal = (name) => backend?.signal(name);
  const find = (hash) => state.documents.find((d) => hex(d.hash) === hex(hash));

  const methods = {
    'schema.allCapabilities': () => state.types,
    'debug.ds.list': ([type, options] = []) => {
      if (type !== undefined && type !== null && typeof type !== 'string') throw rpcError(400, 'expected [type?: text, options?]');
      const limit = Math.min(Math.max(windowArg(options?.limit, 50), 1), 200);
      const matching = state.documents.filter((d) => !type || d.doc._type === type);
      return { items: matching.slice(0, limit).map((d) => ({ hash: d.hash, doc: d.doc, children: [] })), more: matching.length > limit };
    },
    'debug.document.inspect': (args) => {
      const hash = hashArg(args);
      const record = find(hash);
      if (!record) throw rpcError(404, 'document not found');
      const versions = history(record, windowArg(args[1], 50), windowArg(args[2], 0));
      const { doc } = record;
      return {
        hash,
        type: typeof doc._type === 'string' ? doc._type : null,
        owner: doc.uid instanceof Uint8Array ? doc.uid : null,
        created: doc.time,
        updated: versions.edits[0]?.updatedAt ?? doc.time,
        raw: doc,
        rendered: record.rendered ? { ...stateAfter(doc, record.edits, record.edits.length), createdAt: doc.time, updatedAt: record.edits.at(-1)?.time ?? doc.time } : null,
        share: doc.share ?? null,
        signed: doc.signed ?? null,
        versions,
        signatures: doc.signed ?? null,
      };
    },
    'debug.document.edits': (args) => {
      const record = find(hashArg(args));
      if (!record) throw rpcError(404, 'document not found');
      return history(record, windowArg(args[1], 50), windowArg(args[2], 0));
    },
    'debug.document.verify': (args) => {
      const record = find(hashArg(args));
      if (!record) throw rpcError(500, 'debug.document.verify: document not found');
      const signatures = (record.doc.signed ?? []).map((_, i) => ({ valid: record.verdicts[i] === true }));
      return { valid: signatures.length > 0 && signatures.every((s) => s.valid), signatures };
    },
    'document.delete': ([luid, hash] = []) => {
      const record = hash && find(hash);
      if (!record) throw rpcError(500, 'document.delete: document not found');
      state.documents = state.documents.filter((d) => d !== record);
      state.trash.push(record);
      signal('peer.notify');
      signal('document.changed');
      return [record.hash];
    },
    'document.purge': ([hash] = []) => {
      const record = hash && (find(hash) ?? state.trash.find((d) => hex(d.hash) === hex(hash)));
      if (!record) throw rpcError(500, 'document.purge: document not found');
      state.documents = state.documents.filter((d) => d !== record);
      state.trash = state.trash.filter((d) => d !== record);
      signal('document.changed');
      return [record.hash];
    },
    'schema.temporal': ([table, docHash] = []) => {
      if (typeof table !== 'string') throw rpcError(400, 'arg 0 (table) must be a string');
      if (!(docHash instanceof Uint8Array)) throw rpcError(400, 'arg 1 (docHash) must be bytes');
      return state.temporal[table]?.[hex(docHash)] ?? [];
    },
  };

  return {
    state,
    methods,
    attach(b) {
      backend = b;
    },
  };
}
