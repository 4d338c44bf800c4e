import { describe, expect, it } from 'vitest';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore } from '../../tests/harness/testStore.js';
import { createDirectoryAccess } from './directoryAccess.js';
import { AGAIN_TEXT, BAD_ENTRY_TEXT, DIRECTORY_DOWN_TEXT } from '../page/errorText.js';

const entry = (seed, name) => ({ uid: testId(seed), name, cert: { data: new Uint8Array([seed]) } });
const fail = (msg) => () => { throw rpcError(500, msg); };

async function directory(methods) {
  const t = await connectedStore({ backend: scriptedBackend({ methods }) });
  const rpc = t.store.getState().rpc;
  const d = createDirectoryAccess(() => rpc);
  return { t, d };
}

describe('directory access', () => {
  it.each([
    ['publish', (d) => d.publish(testId(1), { bio: 'x' }), { 'directory.publish': () => ({}), 'directory.find': () => [entry(1, 'Me')] }, true, { isPublished: true, isLoading: false, error: null }],
    ['publish with the link down', (d) => d.publish(testId(1)), { 'directory.publish': fail('directory.publish: io: directory relay not reachable') }, false, { isPublished: false, isLoading: false, error: 'Could not publish to the directory. ' + DIRECTORY_DOWN_TEXT }],
    ['unpublish refused without a message', (d) => d.unpublish(testId(1)), { 'directory.unpublish': fail('') }, false, { error: 'Could not take this identity out of the directory. ' + AGAIN_TEXT }],
    ['a contact request', (d) => d.sendContactRequest(testId(1), entry(2, 'Bob')), { 'directory.friendRequest': () => true }, true, { error: null }],
    ['a contact request refused', (d) => d.sendContactRequest(testId(1), entry(2, 'Bob')), { 'directory.friendRequest': fail('directory.friendRequest: entry: missing cert') }, false, { error: 'Could not send the contact request. ' + BAD_ENTRY_TEXT }],
  ])('%s reports success only when the call succeeded', async (_, act, methods, ok, fields) => {
    const { d } = await directory(methods);
    expect(await act(d)).toBe(ok);
    expect(d.state).toMatchObject(fields);
  });

  it('publishes [uid] without meta and [uid, meta] with it', async () => {
    const { t, d } = await directory({ 'directory.publish': () => ({}), 'directory.find': () => [] });
    await d.publish(testId(1));
    await d.publish(testId(1), { a: 1 });
    expect(t.backend.callsOf('directory.publish').map((c) => c.args.length)).toEqual([1, 2]);
  });

  it('a search of white space empties the results without asking the backend', async () => {
    const { t, d } = await directory({ 'directory.find': () => [entry(2, 'Bob')] });
    await d.search('Bob');
    expect(d.state.entries.length).toBe(1);
    await d.search('   ');
    expect(d.state.entries).toEqual([]);
    expect(t.backend.callsOf('directory.find').length).toBe(1);
  });

  it('a search leaves out the excluded uid', async () => {
    const { d } = await directory({ 'directory.find': () => [entry(1, 'Me'), entry(2, 'Bob')] });
    await d.search('o', testId(1));
    expect(d.state.entries.map((e) => e.name)).toEqual(['Bob']);
  });

  it('the status is false on an error and true when the relay link is up', async () => {
    let up = true;
    const { d } = await directory({ 'directory.status': () => { if (!up) throw rpcError(500, 'x'); return { connected: true }; } });
    await d.refreshStatus();
    expect(d.state.connected).toBe(true);
    up = false;
    await d.refreshStatus();
    expect(d.state.connected).toBe(false);
  });
});
