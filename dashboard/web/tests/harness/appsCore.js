// The core's app database as the apps view sees it, for a scripted backend: the app list,
// grants and revokes (at most 8 identities per app), contact settings per app and granted
// identity, removal, and the peers of a connected app, with the core's replies, error texts and
// "app" signal.
//
//   const apps = appsCore({ apps: [app({ seed: 60, name: 'Notes' })] });
//   const backend = scriptedBackend({ identities, core: apps.core });
//   apps.attach(backend);
import { rpcError, testId } from './scriptedBackend.js';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

export function app({ seed, name, admin = false, online = false, protocol, identities = [] }) {
  return { vsid: testId(seed), name, admin, denied: false, online, ...(protocol ? { protocol } : {}), identities };
}

function ids(args, count) {
  const names = ['vsid', 'uid'];
  for (let i = 0; i < count; i++) {
    if (!(args[i] instanceof Uint8Array) || args[i].length !== 32) throw rpcError(400, `Argument ${i} must be ${names[i]} Buffer(32)`);
  }
  return args.slice(0, count);
}

export function appsCore({ apps = [], settings = {}, peers = {} } = {}) {
  const state = { apps: apps.map((a) => ({ ...a, identities: [...a.identities] })), settings: { ...settings }, peers: { ...peers } };
  let backend = null;
  const changed = () => backend?.signal('app');
  const find = (vsid) => state.apps.find((a) => hex(a.vsid) === hex(vsid));
  const granted = (entry, uid) => entry.identities.some((u) => hex(u) === hex(uid));

  const core = {
    'app.list': () => state.apps,
    'app.remove': (args) => {
      const [vsid] = ids(args, 1);
      if (!find(vsid)) throw rpcError(404, 'App not found');
      state.apps = state.apps.filter((a) => hex(a.vsid) !== hex(vsid));
      changed();
      return true;
    },
    'app.grantIdentity': (args) => {
      const [vsid, uid] = ids(args, 2);
      const entry = find(vsid);
      if (!entry) return false;
      if (granted(entry, uid)) return true;
      if (entry.identities.length >= 8) return false;
      entry.identities.push(uid);
      changed();
      return true;
    },
    'app.revokeIdentity': (args) => {
      const [vsid, uid] = ids(args, 2);
      const entry = find(vsid);
      if (!entry || !granted(entry, uid)) return false;
      entry.identities = entry.identities.filter((u) => hex(u) !== hex(uid));
      delete state.settings[hex(vsid) + ':' + hex(uid)];
      changed();
      return true;
    },
    'app.getContacts': (args) => {
      const [vsid, uid] = ids(args, 2);
      const entry = find(vsid);
      if (!entry) throw rpcError(404, 'App not found');
      if (!granted(entry, uid)) throw rpcError(400, 'Identity not granted to app');
      return state.settings[hex(vsid) + ':' + hex(uid)] ?? { mode: 'none', contacts: [] };
    },
    'app.setContacts': (args) => {
      const [vsid, uid] = ids(args, 2);
      const entry = find(vsid);
      if (!entry) throw rpcError(404, 'App not found');
      if (!granted(entry, uid)) throw rpcError(400, 'Identity not granted to app');
      const value = args[2];
      if (!value || typeof value !== 'object') throw rpcError(400, 'Argument 2 must be settings object');
      const mode = ['none', 'all', 'allow', 'deny'].includes(value.mode) ? value.mode : 'none';
      state.settings[hex(vsid) + ':' + hex(uid)] = { mode, contacts: (value.contacts ?? []).slice(0, 32) };
      return true;
    },
    'app.peers': (args) => {
      const [vsid] = ids(args, 1);
      const entry = find(vsid);
      return entry?.online && entry.protocol ? (state.peers[hex(vsid)] ?? []) : [];
    },
  };

  return {
    state,
    core,
    attach(b) {
      backend = b;
    },
    settingsOf(vsid, uid) {
      return state.settings[hex(vsid) + ':' + hex(uid)];
    },
  };
}
