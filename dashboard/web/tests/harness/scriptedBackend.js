// A scripted backend for front-end tests: it answers RPC messages ({op, args, id}, {end}) the
// way the dashboard's bridge does, from a small in-memory state (identities, apps, requests)
// and from per-test handlers. It speaks decoded messages; fakeShell.js (unit tests) and
// ../browser/shellBridge.js (the browser suite) carry them as CBOR.
//
// Handlers: methods[op](args, ctx) and core[operation](args, ctx) return the reply data, or
// throw rpcError(code, msg). ctx.stream(data) sends a stream item, ctx.hold() keeps the request
// open. Every request is recorded in `calls` ({op, args}) and core calls in `coreCalls`.

export class RpcError extends Error {
  constructor(code, msg) {
    super(msg);
    this.code = code;
    this.msg = msg;
  }
}

export const rpcError = (code, msg) => new RpcError(code, msg);

// A 32-byte id whose bytes are all `seed` (easy to read in a failure).
export function testId(seed) {
  return new Uint8Array(32).fill(seed);
}

export const READY_HEALTH = {
  status: 'ready',
  message: 'Ready',
  db: 'ready',
  vesk: 'ready',
  store: 'ready',
  webserver: 'ready',
};

export function scriptedBackend({ identities = [], apps = [], requests = [], methods = {}, core = {}, health = READY_HEALTH } = {}) {
  const state = { identities: [...identities], apps: [...apps], requests: [...requests], nextSeed: 100, adminRequests: [] };
  const calls = [];
  const coreCalls = [];
  const open = new Map(); // id -> send function of a request kept open
  let signalSinks = [];

  const coreOps = {
    'identity.list': () => state.identities,
    'identity.create': ([name]) => {
      const uid = testId(state.nextSeed++);
      state.identities.push({ uid, name, privkey: true, contacts: [], signers: [{ signerId: testId(state.nextSeed++), fingerprint: 'ABCD-EFGH' }], hosts: [] });
      return { uid, data: new Uint8Array([1]), signed: [] };
    },
    'identity.remove': ([uid]) => {
      const before = state.identities.length;
      state.identities = state.identities.filter((i) => !sameBytes(i.uid, uid));
      if (state.identities.length === before) throw rpcError(404, 'Identity not found');
      return true;
    },
    'identity.get': ([uid]) => {
      const entry = state.identities.find((i) => sameBytes(i.uid, uid));
      if (!entry) throw rpcError(404, 'Identity not found');
      return entry;
    },
    'identity.contact.list': ([uid]) => {
      const entry = state.identities.find((i) => sameBytes(i.uid, uid));
      if (!entry) throw rpcError(404, 'Identity not found');
      if (!entry.privkey) throw rpcError(400, 'Contact identity has no contacts list');
      return (entry.contacts ?? []).map((c) => ({ uid: c, name: state.identities.find((i) => sameBytes(i.uid, c))?.name ?? '' }));
    },
    'host.get': () => ({ hid: testId(9), port: 38001, name: 'test-host' }),
    'nearby.list': () => [],
    'connection.list': () => [],
    'admin.requests': () => state.adminRequests,
    'admin.response': () => true,
    'app.pending': () => [],
    'app.list': () => state.apps,
    'app.grantIdentity': () => true,
    'app.setContacts': () => true,
    ...core,
  };

  const dashboardMethods = {
    signals: (args, ctx) => {
      ctx.stream(['ok']);
      ctx.stream(['backend.health', health]);
      signalSinks.push(ctx.stream);
      ctx.hold();
    },
    vesk: ([operation, args = []]) => {
      coreCalls.push({ op: operation, args });
      const handler = coreOps[operation];
      if (!handler) throw rpcError(500, `vesk ${operation}: rpc error 300: No method found: ${operation}`);
      try {
        return handler(args);
      } catch (error) {
        if (error instanceof RpcError) throw rpcError(500, `vesk ${operation}: rpc error ${error.code}: ${error.msg}`);
        throw error;
      }
    },
    'request.list': () => state.requests,
    'introduction.requests': () => [],
    'identity.create': ([name]) => {
      const { uid } = coreOps['identity.create']([name]);
      return { hash: toHexText(uid), uid };
    },
    'secrets.location': () => ({ store: 'keyring', new: false }),
    'directory.status': () => ({ connected: false }),
    'directory.find': () => [],
    // The identity documents, as the dashboard renders them from the own identities.
    'identity.list': () => state.identities.filter((i) => i.privkey).map(identityRow),
    'identity.get': ([uid]) => {
      const entry = state.identities.find((i) => i.privkey && sameBytes(i.uid, uid));
      if (!entry) throw rpcError(404, 'Identity not found');
      const row = identityRow(entry);
      return { hash: row.hash, uid: row.hash, name: row.name, signers: (entry.signers ?? []).map((s) => ({ ...s, signerId: toHexText(s.signerId) })), hosts: row.hosts, time: 0 };
    },
    ...methods,
  };

  // Handles one decoded message; send(replyMap) carries replies back to the page.
  function handle(message, send) {
    if (message === null || typeof message !== 'object') return;
    if (typeof message.end === 'number') {
      if (open.has(message.end)) {
        open.delete(message.end);
        send({ fin: message.end });
      }
      return;
    }
    const { op, id } = message;
    const hasId = typeof id === 'number';
    if (typeof op !== 'string') {
      if (hasId) send({ err: id, data: { code: 400, msg: 'Invalid message format' } });
      return;
    }
    if (!hasId) return;
    const args = Array.isArray(message.args) ? message.args : [];
    calls.push({ op, args });
    const handler = dashboardMethods[op];
    if (!handler) {
      send({ err: id, data: { code: 300, msg: 'No method found: ' + op } });
      return;
    }
    let held = false;
    const ctx = {
      stream: (data) => send({ sig: id, data }),
      hold: () => {
        held = true;
        open.set(id, send);
      },
    };
    Promise.resolve()
      .then(() => handler(args, ctx))
      .then(
        (data) => {
          if (!held) send({ ack: id, data: data === undefined ? null : data });
        },
        (error) => {
          const code = error instanceof RpcError ? error.code : 500;
          send({ err: id, data: { code, msg: error.msg ?? String(error.message ?? error) } });
        },
      );
  }

  return {
    state,
    calls,
    coreCalls,
    handle,
    // Sends a signal to every open subscription.
    signal(name, ...args) {
      for (const sink of signalSinks) sink([name, ...args]);
    },
    callsOf(op) {
      return calls.filter((c) => c.op === op);
    },
    coreCallsOf(op) {
      return coreCalls.filter((c) => c.op === op);
    },
    reset() {
      signalSinks = [];
      open.clear();
    },
  };
}

function identityRow(entry) {
  return {
    hash: toHexText(entry.uid),
    name: entry.name,
    signers: (entry.signers ?? []).map((s) => toHexText(s.signerId)),
    hosts: entry.hosts ?? [],
    created: 0,
  };
}

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function toHexText(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
