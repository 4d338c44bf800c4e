import { afterEach, describe, expect, it, vi } from 'vitest';
import { decode } from 'cbor2';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore, memoryStorage } from '../../tests/harness/testStore.js';
import { TEMP_UIDS_KEY } from './joinIdentitySlice.js';

afterEach(() => vi.restoreAllMocks());

const hex = (bytes) => bytes.reduce((s, b) => s + b.toString(16).padStart(2, '0'), '');
const target = { name: 'Alice', ruid: testId(1) };

async function store({ core = {}, stored = [] } = {}) {
  const storage = memoryStorage({ [TEMP_UIDS_KEY]: JSON.stringify(stored) });
  const backend = scriptedBackend({ core });
  const t = await connectedStore({ backend, storage });
  return { ...t, join: () => t.store.getState().joinIdentity, stored: () => JSON.parse(storage.get(TEMP_UIDS_KEY)) };
}

describe('temporary identities', () => {
  it('start removes the own identities a reload left behind, one at a time, and forgets them', async () => {
    const leftover = testId(60);
    const t = await store({ stored: [hex(leftover), hex(testId(61))] });
    t.backend.state.identities.push({ uid: leftover, name: 'device', privkey: true }, { uid: testId(62), name: 'Keep', privkey: true });
    await t.join().start();
    expect(t.backend.coreCallsOf('identity.remove').map((c) => hex(c.args[0]))).toEqual([hex(leftover)]);
    expect(t.stored()).toEqual([]);
    expect(t.join().status).toBe('searching');
  });

  it('a sent request makes one temporary identity, remembers it and waits with its check code', async () => {
    const t = await store({ core: { 'identity.contact.request.send': () => true } });
    await t.join().sendRequestToCert(target, new Uint8Array([1, 2]), '123456');
    const temp = t.backend.state.identities[0];
    expect(temp.name).toBe('test-host');
    expect(t.stored()).toEqual([hex(temp.uid)]);
    const [send] = t.backend.coreCallsOf('identity.contact.request.send');
    expect(send.args[0]).toEqual(temp.uid);
    expect(decode(send.args[2])).toEqual({ type: 'join-identity', code: '123456' });
    expect(t.join()).toMatchObject({ status: 'waiting', fingerprint: 'ABCD-EFGH', targetIdentity: target });
  });

  it.each([
    ['by invite, with the core\'s reason', 'sendRequestToCert', [target, new Uint8Array([1]), '000000'], 'identity.contact.request.send', /Cert data too large/],
    ['nearby, with the fixed text', 'sendRequest', [{ name: 'Alice', ruid: testId(1), rhid: testId(2) }, '000000'], 'nearby.contactRequest', /^Failed to send join request$/],
  ])('a request refused %s removes its temporary identity before the error', async (_, action, args, op, text) => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = await store({ core: { [op]: () => { throw rpcError(345, 'Cert data too large.'); } } });
    await t.join()[action](...args);
    expect(t.backend.state.identities).toEqual([]);
    expect(t.join().status).toBe('error');
    expect(t.join().tempUid).toBeNull();
    expect(t.join().error).toMatch(text);
  });

  it('a temporary identity the core will not make ends in an error and sends nothing', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = await store({ core: { 'identity.create': () => { throw rpcError(500, 'Failed to save identity'); } } });
    await t.join().sendRequestToCert(target, new Uint8Array([1]), '000000');
    expect(t.join()).toMatchObject({ status: 'error', error: 'Failed to create temporary identity' });
    expect(t.backend.coreCallsOf('identity.contact.request.send')).toEqual([]);
  });

  it.each([
    ['still listed, is removed', false, 1],
    ['already dropped by the core, is left alone', true, 0],
  ])('completion: once the target is ours the join succeeds; the temporary identity, %s', async (_, dropped, removes) => {
    const t = await store({ core: { 'identity.contact.request.send': () => true } });
    await t.join().sendRequestToCert(target, new Uint8Array([1]), '123456');
    const temp = t.join().tempUid;
    t.join().checkCompletion();
    expect(t.join().status).toBe('waiting');
    if (dropped) t.backend.state.identities.length = 0;
    t.backend.state.identities.push({ uid: testId(1), name: 'Alice', privkey: true });
    t.backend.signal('identity');
    await t.flush();
    expect(t.join()).toMatchObject({ status: 'success', tempUid: null, fingerprint: null });
    expect(t.backend.coreCallsOf('identity.remove').map((c) => hex(c.args[0]))).toEqual(removes ? [temp.toString()] : []);
  });

  it.each([
    ['rejected', 'contactRequest.rejected', /rejected the request/],
    ['declined', 'contactRequest.declined', /declined the request/],
  ])('a request the other device %s before its own answer came ends in that error', async (_, signal, text) => {
    let backend;
    const t = await store({
      core: {
        'identity.contact.request.send': () => {
          backend.signal(signal);
          return true;
        },
      },
    });
    backend = t.backend;
    await t.join().sendRequestToCert(target, new Uint8Array([1]), '123456');
    await t.flush();
    expect(t.join().status).toBe('error');
    expect(t.join().error).toMatch(text);
    expect(t.join().earlyAnswer).toBeNull();
  });

  it('cancel removes the temporary identity and returns to idle', async () => {
    const t = await store({ core: { 'identity.contact.request.send': () => true } });
    await t.join().sendRequestToCert(target, new Uint8Array([1]), '123456');
    await t.join().cancel();
    expect(t.backend.state.identities).toEqual([]);
    expect(t.join()).toMatchObject({ status: 'idle', tempUid: null, targetIdentity: null, fingerprint: null, error: null });
  });
});
