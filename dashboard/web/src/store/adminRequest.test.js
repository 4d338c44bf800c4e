import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore } from '../../tests/harness/testStore.js';
import { accessSummary, GRANT_REFUSED_TO_APP } from './adminRequestSlice.js';

afterEach(() => vi.restoreAllMocks());

const hex = (seed) => testId(seed).reduce((s, b) => s + b.toString(16).padStart(2, '0'), '');
const identityRequest = (id, access) => ({ id, appId: testId(40 + id), requestType: 'identity', appName: 'App ' + id, access });
const focusRequest = (id, kind, uid) => ({ id, appId: testId(40), requestType: 'identity.' + kind, appName: 'Chat', access: uid ? { uid } : {} });

async function store(core = {}) {
  const backend = scriptedBackend({ identities: [{ uid: testId(1), name: 'Alice', privkey: true }], core });
  const t = await connectedStore({ backend });
  return { ...t, admin: () => t.store.getState().adminRequest, coreOps: () => backend.coreCalls.map((c) => [c.op, ...c.args]) };
}

const afterConnect = (t) => t.coreOps().filter(([op]) => ['app.grantIdentity', 'app.setContacts', 'admin.response'].includes(op));

describe('grant', () => {
  it.each([
    ['all', { contacts: 'all' }, 'all'],
    ['none without access', undefined, 'none'],
  ])('grants, stores the contact mode %s, then answers the app', async (_, access, mode) => {
    const t = await store();
    t.admin().handleRequest(identityRequest(1, access));
    expect(await t.admin().grant(testId(1))).toBeNull();
    expect(afterConnect(t)).toEqual([
      ['app.grantIdentity', testId(41), testId(1)],
      ['app.setContacts', testId(41), testId(1), { mode, contacts: [] }],
      ['admin.response', 1, true],
    ]);
    expect(t.admin().pending).toBeNull();
  });

  it('stops on an error: the request stays pending and the user gets the reason', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = await store({ 'app.grantIdentity': () => { throw rpcError(400, 'Argument 1 must be uid Buffer(32)'); } });
    t.admin().handleRequest(identityRequest(1));
    const failure = await t.admin().grant(testId(1));
    expect(failure).toMatch(/Argument 1 must be uid/);
    expect(console.error).toHaveBeenCalledWith('Failed to grant identity:', expect.anything());
    expect(afterConnect(t)).toEqual([['app.grantIdentity', testId(41), testId(1)]]);
    expect(t.admin().pending.id).toBe(1);
  });

  it('treats an answer of false as a failure: the app hears it and the user is told', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = await store({ 'app.grantIdentity': () => false });
    t.admin().handleRequest(identityRequest(1));
    const failure = await t.admin().grant(testId(1));
    expect(failure).toMatch(/^App 1 could not be given this identity/);
    expect(afterConnect(t)).toEqual([
      ['app.grantIdentity', testId(41), testId(1)],
      ['admin.response', 1, false, GRANT_REFUSED_TO_APP],
    ]);
    expect(t.admin().pending).toBeNull();
  });
});

describe('requests shown in dialogs', () => {
  it('a newer request waits behind an open dialog, and each dialog answers its own request', async () => {
    const t = await store();
    const first = identityRequest(1);
    t.admin().handleRequest(first);
    t.admin().handleRequest(identityRequest(2));
    t.admin().handleRequest(identityRequest(2));
    expect(t.admin().pending.id).toBe(1);
    expect(t.admin().queue.map((r) => r.id)).toEqual([2]);

    await t.admin().cancel(undefined, first);
    expect(afterConnect(t)).toEqual([['admin.response', 1, false, 'User cancelled']]);
    expect(t.admin().pending.id).toBe(2);
    expect(t.admin().queue).toEqual([]);

    await t.admin().grant(testId(1));
    expect(afterConnect(t).at(-1)).toEqual(['admin.response', 2, true]);
    expect(t.admin().pending).toBeNull();
  });

  it('a dialog for a queued request answers that request and leaves the shown one alone', async () => {
    const t = await store();
    t.admin().handleRequest(identityRequest(1));
    const queued = identityRequest(2);
    t.admin().handleRequest(queued);
    await t.admin().cancel('No', queued);
    expect(afterConnect(t)).toEqual([['admin.response', 2, false, 'No']]);
    expect(t.admin().pending.id).toBe(1);
    expect(t.admin().queue).toEqual([]);
  });

  it('refresh hands on the core\'s first request only when nothing is shown', async () => {
    const t = await store();
    t.backend.state.adminRequests.push(identityRequest(7));
    await t.admin().refresh();
    expect(t.admin().pending.id).toBe(7);
    t.backend.state.adminRequests.unshift(identityRequest(8));
    await t.admin().refresh();
    expect(t.admin().pending.id).toBe(7);
    expect(t.admin().queue).toEqual([]);
  });
});

describe('every request is answered once', () => {
  it.each([
    ['two cancels', (a, r) => [a.cancel(undefined, r), a.cancel('again', r)], [[1, false, 'User cancelled']]],
    ['a grant, then a cancel', (a, r) => [a.grant(testId(1), r), a.cancel(undefined, r)], [['app.grantIdentity', testId(41), testId(1)], ['app.setContacts', testId(41), testId(1), { mode: 'none', contacts: [] }], [1, true]]],
    ['a cancel, then a grant', (a, r) => [a.cancel(undefined, r), a.grant(testId(1), r)], [[1, false, 'User cancelled']]],
  ])('%s under way at once answer the app once', async (_, both, calls) => {
    const t = await store();
    const req = identityRequest(1);
    t.admin().handleRequest(req);
    await Promise.all(both(t.admin(), req));
    expect(afterConnect(t).map(([op, ...args]) => (op === 'admin.response' ? args : [op, ...args]))).toEqual(calls);
    expect(t.admin().answering).toEqual([]);
    expect(t.admin().pending).toBeNull();
  });

  it('a failed grant leaves the request pending and free to be answered again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'log').mockImplementation(() => {});
    let fail = true;
    const t = await store({ 'app.grantIdentity': () => { if (fail) throw rpcError(500, 'disk full'); return true; } });
    t.admin().handleRequest(identityRequest(1));
    const granting = t.admin().grant(testId(1));
    expect(t.admin().answering).toEqual([1]);
    expect(await granting).toMatch(/^Could not give App 1 this identity\. Disk full\./);
    expect(t.admin().answering).toEqual([]);
    expect(t.admin().pending.id).toBe(1);
    fail = false;
    expect(await t.admin().grant(testId(1))).toBeNull();
    expect(afterConnect(t).filter(([op]) => op === 'admin.response')).toEqual([['admin.response', 1, true]]);
  });
});

describe('identity requests that name an identity', () => {
  it('become the focus, and a second one answers the first "Superseded"', async () => {
    const t = await store();
    t.admin().handleRequest(focusRequest(1, 'contact', testId(1)));
    expect(t.admin().focus).toEqual({ requestId: 1, appName: 'Chat', kind: 'contact', uid: hex(1) });
    t.admin().handleRequest(focusRequest(2, 'join', testId(1)));
    await t.flush();
    expect(afterConnect(t)).toEqual([['admin.response', 1, false, 'Superseded']]);
    expect(t.admin().focus.requestId).toBe(2);
    expect(t.admin().pending).toBeNull();
  });

  it('without access.uid is refused at once', async () => {
    const t = await store();
    t.admin().handleRequest(focusRequest(3, 'manage'));
    await t.flush();
    expect(afterConnect(t)).toEqual([['admin.response', 3, false, 'identity.manage requires { uid }']]);
    expect(t.admin().focus).toBeNull();
  });

  it.each([
    ['the focused identity completes the focus', 1, true],
    ['another identity leaves it', 2, false],
  ])('contactDone for %s', async (_, seed, done) => {
    const t = await store();
    t.admin().handleRequest(focusRequest(4, 'contact', testId(1)));
    const close = vi.fn();
    await t.store.getState().finishContactFocus(hex(seed), close);
    expect(close).toHaveBeenCalledTimes(done ? 1 : 0);
    expect(t.admin().focus === null).toBe(done);
    if (done) expect(afterConnect(t)).toEqual([['admin.response', 4, true]]);
  });
});

describe('accessSummary', () => {
  it.each([
    [{ contacts: 'all' }, 'all', 'will use this identity and see all its contacts'],
    [{ contacts: 'some' }, 'none', 'will use this identity only — you choose which contacts to share'],
    [undefined, 'none', 'will use this identity only — you choose which contacts to share'],
  ])('%o', (access, contactMode, summary) => {
    expect(accessSummary(access)).toEqual({ contactMode, summary });
  });
});
