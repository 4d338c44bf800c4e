// The store's link to the backend and the base data that signals keep fresh: identities and
// contacts, online peers, hosts, connections, nearby peers, the change counter and the
// backend address shown while connecting.
import { toHex } from '../rpc/id.js';
import { vesk, request, start } from './call.js';
import { subscribeSignals } from './signals.js';

// The session's record that the key file's notice was given (the file's path).
export const KEY_NOTICE_KEY = 'vesk.keyNotice';

export const INITIAL_HEALTH = {
  status: 'connecting',
  message: 'Connecting to backend...',
  db: 'connecting',
  vesk: 'initializing',
  store: 'initializing',
  webserver: 'starting',
};

export function baseSlice(set, get, env) {
  return {
    ready: false,
    connecting: false,
    health: INITIAL_HEALTH,
    rpc: null,
    identity: null,
    contacts: [],
    contactMap: new Map(),
    onlineStatus: new Map(),
    connectedHosts: new Set(),
    peerHosts: new Set(),
    localHid: null,
    // The key file's path when this start of the program made the key and had to keep it
    // in a file (the system keyring was unavailable or declined); told once per run.
    keyNotice: null,
    document: {
      lastUpdate: 0,
      change: () =>
        set((s) => {
          s.document.lastUpdate = env.now();
        }),
    },
    discovery: {
      local: {
        list: [],
        refresh: async () => {
          const [error, data] = await vesk(get, 'nearby.list');
          if (error || !data) return;
          const own = new Set(get().contacts.filter((c) => c.privkey).map((c) => toHex(c.uid)));
          const list = (Array.isArray(data) ? data : []).filter((entry) => !own.has(toHex(entry.ruid)));
          set((s) => {
            s.discovery.local.list = list;
          });
        },
        // Resolves to whether the core took the request.
        contactRequest: async (luid, entry) => {
          const [error] = await vesk(get, 'nearby.contactRequest', [luid, entry.ruid, entry.rhid]);
          return !error && Boolean(get().rpc);
        },
      },
    },
    connections: {
      list: [],
      refresh: async () => {
        const [error, data] = await vesk(get, 'connection.list', []);
        const list = !error && Array.isArray(data) ? data : [];
        const hosts = new Set(list.filter((c) => c.rhid).map((c) => toHex(c.rhid)));
        set((s) => {
          s.connections.list = list;
          s.connectedHosts = hosts;
        });
      },
    },
    backend: {
      socket: '',
      init: () => {
        const loc = env.location();
        set((s) => {
          s.backend.socket = (loc.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + loc.host;
        });
      },
    },

    connect: async () => {
      const { connecting, ready, rpc: previous } = get();
      if (connecting || ready) return;
      set((s) => {
        s.connecting = true;
      });
      previous?.destroy();
      try {
        const rpc = env.makeRpc();
        if (env.win) env.win.rpc = rpc;
        await rpc.connect();
        set((s) => {
          s.rpc = rpc;
        });
        await get().updateIdentity();
        // A join window the backend restored after a restart is open from the start.
        get().joinMode.syncFromIdentities();
        await get().discovery.local.refresh();
        await get().contactRequest.refresh();
      } catch (error) {
        console.error('Failed to connect:', error);
        set((s) => {
          s.ready = false;
          s.connecting = false;
        });
        return;
      }
      start(get().introduction.refresh());
      start(get().connections.refresh());
      start(get().loadLocalHid());
      subscribeSignals(set, get, env);
      start(get().adminRequest.refresh());
      start(get().appApproval.refresh());
      start(get().loadKeyNotice());
    },

    loadKeyNotice: async () => {
      const [error, data] = await request(get, 'secrets.location', []);
      if (error || data?.store !== 'file' || data.new !== true || typeof data.file !== 'string') return;
      if (env.session.get(KEY_NOTICE_KEY) !== null) return;
      env.session.set(KEY_NOTICE_KEY, data.file);
      set((s) => {
        s.keyNotice = data.file;
      });
    },

    updateIdentity: async () => {
      const [error, data] = await vesk(get, 'identity.list', []);
      if (error || !data) return;
      const list = Array.isArray(data) ? data : [];
      set((s) => {
        s.identity = list[0] ?? null;
        s.contacts = list;
        s.contactMap = new Map(list.map((entry) => [toHex(entry.uid), entry]));
      });
    },

    loadLocalHid: async () => {
      const [error, data] = await vesk(get, 'host.get', []);
      if (error || !data?.hid) return;
      set((s) => {
        s.localHid = toHex(data.hid);
      });
    },

    createIdentity: async (name) => {
      if (!name || !get().rpc) return undefined;
      const [error, data] = await request(get, 'identity.create', [name]);
      if (error) {
        console.error('Failed to create identity:', error);
        return null;
      }
      await get().updateIdentity();
      return data;
    },
  };
}
