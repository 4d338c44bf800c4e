// The core's network side as the settings view and its diagnostic tabs see it, for a scripted
// backend: node connections, relay client entries, ICE and uTP slots and the DHT status, in
// the shapes the core's operations and the dashboard's forwards answer with. Changes made
// through it (disconnect, relay add and remove) change what the next list answers and send the
// core's "connection" signal, as the core does.
//
//   const net = networkCore({ connections: [...], ownUids: [...] });
//   const backend = scriptedBackend({ identities, core: net.core, methods: net.methods });
//   net.attach(backend);
import { rpcError, testId } from './scriptedBackend.js';

const sameBytes = (a, b) => Boolean(a && b) && a.length === b.length && a.every((x, i) => x === b[i]);

// One connection entry as "connection.list" lists it; fields given override the defaults.
export function connection(cid, fields = {}) {
  return {
    cid,
    luid: testId(1),
    ruid: testId(2),
    rhid: testId(7),
    outgoing: true,
    relay: false,
    transport: 'utp',
    remoteAddress: '192.168.1.20:38001',
    age: 125,
    bytesIn: 18432,
    bytesOut: 2048,
    transportState: 'CONNECTED',
    protocolState: 'READY',
    eagain: false,
    outBufferPending: 0,
    sendNull: false,
    idleInput: 3,
    ageSinceLastPing: 12,
    ...fields,
  };
}

export function iceSlot(slot, fields = {}) {
  return {
    slot,
    state: 'CONNECTED',
    upgradeState: 'complete',
    luid: testId(1),
    ruid: testId(2),
    initiator: true,
    outgoingSwapped: true,
    incomingSwapped: true,
    hasUtpSocket: true,
    hasRelayConn: false,
    awaitingUtpAccept: false,
    pendingClose: false,
    retryCount: 0,
    age: 42,
    upgradeAge: 40,
    pendingUtpBytes: 0,
    ...fields,
  };
}

export function utpSlot(slot, fields = {}) {
  return { slot, state: 'connected', hasLibutp: true, hasIceAgent: true, bytesSent: 5120, bytesRecv: 20480, age: 42, ...fields };
}

export function networkCore({ connections = [], relays = [], ice = [], utp = [], dht = { state: 'ready', goodNodes: 24, dubiousNodes: 3, cachedNodes: 112 }, ownUids = [testId(1)], identities = null } = {}) {
  const state = { connections: [...connections], relays: [...relays], ice: [...ice], utp: [...utp], dht };
  let backend = null;
  const signal = (name, ...args) => backend?.signal(name, ...args);

  const core = {
    'connection.list': () => state.connections,
    'relay.list': () => state.relays,
    'relay.add': ([address]) => {
      if (typeof address !== 'string') throw rpcError(306, 'Could not add relay. Missing parameter 0.');
      for (const uid of ownUids) {
        if (!state.relays.some((r) => r.host === address && sameBytes(r.uid, uid))) state.relays.push({ host: address, connected: false, state: 'CONNECTING', uid });
      }
      return true;
    },
    'relay.remove': ([address]) => {
      const before = state.relays.length;
      state.relays = state.relays.filter((r) => r.host !== address);
      return state.relays.length < before;
    },
    'ice.list': () => state.ice,
    'utp.list': () => state.utp,
  };
  // The core's identity.get over the scripted identities: hosts of every identity.
  if (identities) {
    core['identity.get'] = ([uid]) => {
      const entry = identities.find((i) => sameBytes(i.uid, uid));
      if (!entry) throw rpcError(404, 'Identity not found');
      return { uid: entry.uid, name: entry.name, privkey: Boolean(entry.privkey), signers: entry.signers ?? [], contacts: entry.contacts ?? [], hosts: entry.hosts ?? [] };
    };
  }

  const methods = {
    'dht.status': () => state.dht,
    'connection.disconnect': ([cid]) => {
      if (!Number.isInteger(cid)) throw rpcError(500, 'connection.disconnect: rpc error 343: Invalid argument. Int index required.');
      state.connections = state.connections.filter((c) => c.cid !== cid);
      signal('connection');
      return true;
    },
  };

  return {
    state,
    core,
    methods,
    attach(b) {
      backend = b;
    },
    // The core drops a connection by itself (the other side went away).
    drop(cid) {
      state.connections = state.connections.filter((c) => c.cid !== cid);
      signal('connection');
    },
  };
}
