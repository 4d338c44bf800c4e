import { describe, expect, it } from 'vitest';
import { scriptedBackend, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore } from '../../tests/harness/testStore.js';

const hex = (seed) => testId(seed).reduce((s, b) => s + b.toString(16).padStart(2, '0'), '');
const own = { uid: testId(1), name: 'Alice', privkey: true };

// Each row: the signal with its arguments, a setup of the store, and what must follow.
const rows = [
  ['backend.health replaces the record', ['backend.health', { status: 'degraded', message: 'x' }], null, (t) => expect(t.store.getState().health).toEqual({ status: 'degraded', message: 'x' })],
  ['document.changed counts a change and re-reads requests and introductions', ['document.changed'], (t) => (t.clock.now = 5000), (t, ops) => {
    expect(t.store.getState().document.lastUpdate).toBe(5000);
    expect(ops).toEqual(expect.arrayContaining(['request.list', 'introduction.requests']));
  }],
  ['contactRequest re-reads requests and identities', ['contactRequest'], null, (t, ops) => expect(ops).toEqual(expect.arrayContaining(['request.list', 'identity.list']))],
  ['contactRequest.rejected fails a waiting join', ['contactRequest.rejected'], (t) => t.store.setState((s) => { s.joinIdentity.status = 'waiting'; }), (t) => {
    expect(t.store.getState().joinIdentity.status).toBe('error');
    expect(t.store.getState().joinIdentity.error).toMatch(/^The other device rejected the request/);
  }],
  ['contactRequest.declined fails a waiting join with its own text', ['contactRequest.declined'], (t) => t.store.setState((s) => { s.joinIdentity.status = 'waiting'; }), (t) => {
    expect(t.store.getState().joinIdentity).toMatchObject({ status: 'error', error: 'The other device declined the request.' });
  }],
  ['contactRequest.rejected with no join waiting changes nothing', ['contactRequest.rejected'], null, (t) => expect(t.store.getState().joinIdentity).toMatchObject({ status: 'idle', error: null })],
  ['joinMode.locked locks and re-reads identities', ['joinMode.locked'], null, (t, ops) => {
    expect(t.store.getState().joinMode.locked).toBe(true);
    expect(ops).toContain('identity.list');
  }],
  ['nearby re-reads the nearby list', ['nearby'], null, (t, ops) => expect(ops).toEqual(['nearby.list'])],
  ['identity re-reads identities, then syncs the join window', ['identity'], (t) => t.backend.state.identities.push({ ...own, joinMode: true, joinCode: '123456', joinExpires: 700 }), (t, ops) => {
    expect(ops).toEqual(['identity.list']);
    expect(t.store.getState().joinMode).toMatchObject({ activeIdentity: hex(1), code: '123456', expires: 700 });
  }],
  ['peer.online marks ruid and a foreign luid online and adds rhid', ['peer.online', { luid: testId(3), ruid: testId(2), rhid: testId(7) }], null, (t) => {
    expect(t.store.getState().onlineStatus.get(hex(2))).toBe(true);
    expect(t.store.getState().onlineStatus.get(hex(3))).toBe(true);
    expect(t.store.getState().peerHosts.has(hex(7))).toBe(true);
  }],
  ['peer.online from the first own identity marks only ruid; no rhid leaves hosts', ['peer.online', { luid: testId(1), ruid: testId(2) }], null, (t) => {
    expect([...t.store.getState().onlineStatus.keys()]).toEqual([hex(2)]);
    expect(t.store.getState().peerHosts.size).toBe(0);
  }],
  ['peer.offline marks offline and removes rhid', ['peer.offline', { ruid: testId(2), rhid: testId(7) }], (t) => t.store.setState((s) => { s.peerHosts.add(hex(7)); }), (t) => {
    expect(t.store.getState().onlineStatus.get(hex(2))).toBe(false);
    expect(t.store.getState().peerHosts.size).toBe(0);
  }],
  ['peer.online without a payload does nothing', ['peer.online'], null, (t) => expect(t.store.getState().onlineStatus.size).toBe(0)],
  ['connection re-reads connections', ['connection'], null, (t, ops) => expect(ops).toEqual(['connection.list'])],
  ['app re-reads apps', ['app'], null, (t, ops) => expect(ops).toEqual(['app.list'])],
  ['app.pending with a new app re-reads and brings the window forward', ['app.pending'], (t) => (t.backend.pendingApps = [{ appId: testId(4), name: 'Notes' }]), (t, ops) => {
    expect(ops).toEqual(['app.pending']);
    expect(t.store.getState().appApproval.pending.length).toBe(1);
    expect(t.focused.length).toBe(1);
  }],
  ['app.pending with nothing new leaves the window alone', ['app.pending'], null, (t) => expect(t.focused.length).toBe(0)],
  ['admin.request hands the request on and brings the window forward', ['admin.request', { id: 5, appId: testId(4), requestType: 'identity', appName: 'Notes' }], null, (t) => {
    expect(t.store.getState().adminRequest.pending.id).toBe(5);
    expect(t.focused.length).toBe(1);
  }],
  ['a name without an effect is only recorded', ['sync.stopped', { at: 1 }], null, (t, ops) => {
    expect(ops).toEqual([]);
    expect(t.env.win.receivedSignals.at(-1).message).toBe('Signal: sync.stopped with data');
  }],
];

describe('signal effects', () => {
  it.each(rows)('%s', async (_, [name, ...args], setup, check) => {
    const backend = scriptedBackend({ identities: [own], core: { 'app.pending': () => backend.pendingApps ?? [] } });
    const t = await connectedStore({ backend });
    setup?.(t);
    const before = backend.calls.length;
    backend.signal(name, ...args);
    await t.flush();
    const ops = backend.calls.slice(before).map((c) => (c.op === 'vesk' ? c.args[0] : c.op));
    check(t, ops);
    expect(t.env.win.receivedSignals.at(-1).message).toBe('Signal: ' + name + (args.length ? ' with data' : ' no data'));
  });

  it('records a subscription error and keeps the gate closed', async () => {
    const backend = scriptedBackend({ methods: { signals: () => { throw Object.assign(new Error('x'), { code: 500, msg: 'bus gone' }); } } });
    const errors = [];
    const original = console.error;
    console.error = (...a) => errors.push(a);
    const t = await connectedStore({ backend });
    console.error = original;
    expect(t.env.win.signalSubscriptionStatus).toBe('error: bus gone');
    expect(errors[0][0]).toBe('Signal subscription error:');
    expect(t.store.getState().ready).toBe(false);
  });
});
