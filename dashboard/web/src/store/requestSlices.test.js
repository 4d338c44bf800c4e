import { afterEach, describe, expect, it, vi } from 'vitest';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore } from '../../tests/harness/testStore.js';
import { AGAIN_TEXT } from '../page/errorText.js';

afterEach(() => vi.restoreAllMocks());

const req = (seed, luid, ruid, status = 'pending') => ({ hash: testId(seed), luid: testId(luid), ruid: testId(ruid), kind: 'contact', status, name: 'R' + seed });

describe('contact and device requests', () => {
  it('lists only pending requests and decides the first that matches luid and ruid', async () => {
    const backend = scriptedBackend({ requests: [req(10, 1, 2), req(11, 1, 3), req(12, 1, 3, 'accepted')], methods: { 'request.accept': () => true } });
    const t = await connectedStore({ backend });
    expect(t.store.getState().contactRequest.list.length).toBe(2);
    expect(await t.store.getState().contactRequest.accept(testId(1), testId(3))).toBeNull();
    expect(backend.callsOf('request.accept')[0].args).toEqual([testId(11)]);
  });

  it('sends nothing when no request matches, and hands back a refusal', async () => {
    const backend = scriptedBackend({ requests: [req(10, 1, 2)], methods: { 'request.decline': () => { throw rpcError(409, 'Request already decided'); } } });
    const t = await connectedStore({ backend });
    expect(await t.store.getState().contactRequest.accept(testId(5), testId(6))).toBeUndefined();
    expect(backend.callsOf('request.accept')).toEqual([]);
    expect(await t.store.getState().contactRequest.decline(testId(1))).toEqual({ code: 409, msg: 'Request already decided' });
  });
});

describe('apps waiting for approval', () => {
  it('reports a newly pending app, and not a list that only shrank', async () => {
    let pending = [{ appId: testId(4) }, { appId: testId(5) }];
    const t = await connectedStore({ backend: scriptedBackend({ core: { 'app.pending': () => pending } }) });
    pending = [{ appId: testId(5) }];
    expect(await t.store.getState().appApproval.refresh()).toBe(false);
    pending = [{ appId: testId(5) }, { appId: testId(6) }];
    expect(await t.store.getState().appApproval.refresh()).toBe(true);
  });

  it('remove hands back the core\'s reason as a sentence', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = await connectedStore({ backend: scriptedBackend({ core: { 'app.remove': () => { throw rpcError(400, 'Cannot remove yourself'); } } }) });
    expect(await t.store.getState().apps.remove(testId(4))).toBe('Could not remove the app. Cannot remove yourself. ' + AGAIN_TEXT);
  });

  it('introduction.create fails with "Failed to create introduction:" and null', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = await connectedStore();
    expect(await t.store.getState().introduction.create(testId(1), testId(2), 'hi')).toBeNull();
    expect(error).toHaveBeenCalledWith('Failed to create introduction:', { code: 300, msg: 'No method found: introduction.create' });
  });
});
