// A dashboardStore over a scripted backend, as unit tests use it: the real RpcService and
// Client, the fake shell's CBOR transport, memory storage and a controllable clock.
import { RpcService } from '../../src/rpc/rpcService.js';
import { createDashboardStore } from '../../src/store/dashboardStore.js';
import { fakeShell, flush } from './fakeShell.js';
import { scriptedBackend } from './scriptedBackend.js';

export function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (key) => (data.has(key) ? data.get(key) : null),
    set: (key, value) => (value === null ? data.delete(key) : data.set(key, value)),
  };
}

export function testStore({ backend = scriptedBackend(), shellOptions, storage = memoryStorage(), session = memoryStorage(), now = 1_000_000 } = {}) {
  const shell = fakeShell(backend, shellOptions);
  const clock = { now };
  const focused = [];
  const env = {
    makeRpc: () => new RpcService(() => shell),
    focusWindow: async () => focused.push(clock.now),
    now: () => clock.now,
    location: () => ({ protocol: 'http:', host: 'localhost' }),
    win: {},
    storage,
    session,
  };
  const store = createDashboardStore(env);
  return { store, backend, shell, env, clock, focused, storage, session, flush: () => flush(shell) };
}

// A store connected to its backend with the health gate open.
export async function connectedStore(options) {
  const t = testStore(options);
  await t.store.getState().connect();
  await t.flush();
  return t;
}
