import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';
import { testStore, connectedStore } from '../../tests/harness/testStore.js';
import { INITIAL_HEALTH } from './baseSlice.js';

afterEach(() => vi.restoreAllMocks());

const own = { uid: testId(1), name: 'Alice', privkey: true };
const contact = { uid: testId(2), name: 'Bob', privkey: false };

describe('connect', () => {
  it('reads identities, nearby and requests in turn, then the rest, then subscribes', async () => {
    const t = await connectedStore({ backend: scriptedBackend({ identities: [own, contact] }) });
    const order = t.backend.calls.map((c) => (c.op === 'vesk' ? c.args[0] : c.op));
    expect(order.slice(0, 3)).toEqual(['identity.list', 'nearby.list', 'request.list']);
    expect(order.indexOf('signals')).toBeGreaterThan(order.indexOf('request.list'));
    expect(new Set(order.slice(3))).toEqual(new Set(['introduction.requests', 'connection.list', 'host.get', 'signals', 'admin.requests', 'app.pending', 'secrets.location']));
    expect(order.indexOf('admin.requests')).toBeGreaterThan(order.indexOf('signals'));
    const s = t.store.getState();
    expect(s.ready).toBe(true);
    expect(s.connecting).toBe(false);
    expect(s.identity.name).toBe('Alice');
    expect(s.contactMap.get('02'.repeat(32)).name).toBe('Bob');
    expect(s.localHid).toBe('09'.repeat(32));
    expect(t.env.win.signalSubscriptionStatus).toBe('connected');
  });

  it('keeps the gate closed until "backend.health" says ready, showing what it says', async () => {
    const backend = scriptedBackend({ health: { status: 'starting', message: 'Opening store', db: 'ready', vesk: 'ready', store: 'opening', webserver: 'ready' } });
    const t = await connectedStore({ backend });
    expect(t.store.getState().ready).toBe(false);
    expect(t.store.getState().health.message).toBe('Opening store');
    backend.signal('backend.health', { status: 'ready', message: 'Ready' });
    await t.flush();
    expect(t.store.getState().ready).toBe(true);
  });

  it.each([
    ['a refused rpc_init', { shellOptions: { refuseInit: 'no channel' } }],
    ['an error from "request.list"', { backend: scriptedBackend({ methods: { 'request.list': () => { throw rpcError(500, 'storage'); } } }) }],
  ])('fails on %s: "Failed to connect:", back to idle, no subscription', async (_, options) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = testStore(options);
    await t.store.getState().connect();
    await t.flush();
    expect(error.mock.calls[0][0]).toBe('Failed to connect:');
    expect(t.store.getState()).toMatchObject({ ready: false, connecting: false, health: INITIAL_HEALTH });
    expect(t.backend.callsOf('signals')).toEqual([]);
  });

  it('a second connect while the first runs, or after the gate opened, does nothing', async () => {
    const t = testStore();
    const first = t.store.getState().connect();
    await t.store.getState().connect();
    await first;
    await t.flush();
    await t.store.getState().connect();
    expect(t.shell.invocations.filter((i) => i.cmd === 'rpc_init').length).toBe(1);
  });

  it('with no identity at the core: identity null and no contacts', async () => {
    const t = await connectedStore();
    expect(t.store.getState().identity).toBeNull();
    expect(t.store.getState().contacts).toEqual([]);
  });

  it('actions before the link answer empty: nothing sent, nothing changed', async () => {
    const t = testStore();
    await t.store.getState().updateIdentity();
    expect(await t.store.getState().createIdentity('x')).toBeUndefined();
    expect(t.shell.invocations).toEqual([]);
  });
});

describe('the key file notice', () => {
  const file = '/home/u/.vesk/core/keyslots.key';
  it.each([
    ['a key file made at this start', { store: 'file', file, new: true }, file],
    ['a key file from an earlier start', { store: 'file', file, new: false }, null],
    ['the keyring', { store: 'keyring', new: true }, null],
    ['a file without its path', { store: 'file', new: true }, null],
    ['no answer', null, null],
  ])('%s', async (_, location, notice) => {
    const backend = scriptedBackend({
      methods: {
        'secrets.location': () => {
          if (!location) throw rpcError(300, 'No method found: secrets.location');
          return location;
        },
      },
    });
    const t = await connectedStore({ backend });
    expect(t.store.getState().keyNotice).toBe(notice);
  });

  it('is given once in a run of the program, whatever reloads the page', async () => {
    const backend = scriptedBackend({ methods: { 'secrets.location': () => ({ store: 'file', file, new: true }) } });
    const first = await connectedStore({ backend });
    expect(first.store.getState().keyNotice).toBe(file);
    const reloaded = await connectedStore({ backend, session: first.session });
    expect(reloaded.store.getState().keyNotice).toBeNull();
  });
});

describe('base data', () => {
  it('leaves own identities out of the nearby list', async () => {
    const backend = scriptedBackend({
      identities: [own],
      core: { 'nearby.list': () => [{ name: 'me', ruid: testId(1), rhid: testId(8) }, { name: 'Dan', ruid: testId(4), rhid: testId(8) }] },
    });
    const t = await connectedStore({ backend });
    expect(t.store.getState().discovery.local.list.map((e) => e.name)).toEqual(['Dan']);
  });

  it('lists every connection and counts only those with rhid as connected hosts; an error empties both', async () => {
    let fail = false;
    const backend = scriptedBackend({
      core: {
        'connection.list': () => {
          if (fail) throw rpcError(303, 'Failed writing response.');
          return [{ cid: 0, rhid: testId(5) }, { cid: 1 }];
        },
      },
    });
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = await connectedStore({ backend });
    expect(t.store.getState().connections.list.length).toBe(2);
    expect([...t.store.getState().connectedHosts]).toEqual(['05'.repeat(32)]);
    fail = true;
    await t.store.getState().connections.refresh();
    expect(t.store.getState().connections.list).toEqual([]);
    expect(t.store.getState().connectedHosts.size).toBe(0);
  });

  it('derives the backend address from the page location', () => {
    const t = testStore();
    t.env.location = () => ({ protocol: 'https:', host: 'x:1' });
    t.store.getState().backend.init();
    expect(t.store.getState().backend.socket).toBe('wss://x:1');
  });
});
