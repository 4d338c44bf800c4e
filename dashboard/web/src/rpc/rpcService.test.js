import { afterEach, describe, expect, it, vi } from 'vitest';
import { RpcService, NOT_CONNECTED } from './rpcService.js';
import { Id } from './id.js';
import { fakeShell, flush } from '../../tests/harness/fakeShell.js';
import { scriptedBackend, rpcError, testId } from '../../tests/harness/scriptedBackend.js';

afterEach(() => vi.restoreAllMocks());

async function linked(backend = scriptedBackend()) {
  const shell = fakeShell(backend);
  const rpc = new RpcService(() => shell);
  await rpc.connect();
  return { rpc, shell, backend };
}

describe('connect', () => {
  it('hands the backend a channel with rpc_init and then sends each message as CBOR bytes', async () => {
    const { rpc, shell } = await linked();
    expect(shell.invocations[0].cmd).toBe('rpc_init');
    expect(shell.invocations[0].payload.channel).toBeInstanceOf(shell.Channel);
    const pending = rpc.request('introduction.requests', []);
    expect(shell.invocations[1].cmd).toBe('rpc_send');
    expect(shell.invocations[1].payload).toBeInstanceOf(Uint8Array);
    expect(await pending).toEqual([null, []]);
    expect(rpc.ready).toBe(true);
  });

  it.each([
    ['a refused rpc_init', () => new RpcService(() => fakeShell(null, { refuseInit: 'invalid args `channel`' })), 'invalid args `channel`'],
    ['no shell at all', () => new RpcService(() => { throw new Error('No Vesk shell'); }), 'No Vesk shell'],
    ['a destroyed instance', () => { const r = new RpcService(() => fakeShell(null)); r.destroy(); return r; }, 'RpcService has been destroyed'],
  ])('rejects on %s', async (_, make, message) => {
    await expect(make().connect()).rejects.toThrow(message);
  });

  it('refuses a second connect while the first is under way', async () => {
    const rpc = new RpcService(() => fakeShell(null));
    const first = rpc.connect();
    await expect(rpc.connect()).rejects.toThrow('Connection already in progress');
    await first;
  });
});

describe('request', () => {
  it('before the link stands resolves to the not-connected pair and sends nothing', async () => {
    const shell = fakeShell(scriptedBackend());
    const rpc = new RpcService(() => shell);
    expect(await rpc.request('x', [])).toEqual([NOT_CONNECTED]);
    expect(rpc.requestCallback('x', [], () => {})).toBe(0);
    expect(shell.invocations).toEqual([]);
  });

  it.each([
    ['an ack maps 32-byte strings to ids', { m: () => ({ uid: testId(1), n: 2 }) }, (r) => expect(r[1].uid).toBeInstanceOf(Id)],
    ['an err gives the record twice', { m: () => { throw rpcError(404, 'Identity not found'); } }, (r) => expect(r).toEqual([{ code: 404, msg: 'Identity not found' }, { code: 404, msg: 'Identity not found' }])],
    ['an unknown method answers 300', {}, (r) => expect(r[0]).toEqual({ code: 300, msg: 'No method found: m' })],
  ])('%s', async (_, methods, check) => {
    const { rpc } = await linked(scriptedBackend({ methods }));
    check(await rpc.request('m', []));
  });

  it('sends ids of the arguments as bytes', async () => {
    const backend = scriptedBackend({ methods: { echo: (args) => args } });
    const { rpc } = await linked(backend);
    await rpc.request('echo', [new Id(testId(3))]);
    expect(backend.calls[0].args[0]).toEqual(testId(3));
  });

  it('requestCallback keeps a map with integer keys that request turns into an empty object', async () => {
    const backend = scriptedBackend({ methods: { m: () => new Map([[1, 'a']]) } });
    const { rpc, shell } = await linked(backend);
    const seen = [];
    rpc.requestCallback('m', [], (error, data) => seen.push(data));
    const [, viaRequest] = await rpc.request('m', []);
    await flush(shell);
    expect(seen[0]).toEqual(new Map([[1, 'a']]));
    expect(viaRequest).toEqual({});
  });

  it('vesk passes [operation, args] and logs an error, resolving to [error]', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const backend = scriptedBackend({ core: { 'identity.get': () => { throw rpcError(404, 'Identity not found'); } } });
    const { rpc } = await linked(backend);
    const reply = await rpc.vesk('identity.get', [testId(1)]);
    expect(backend.calls[0]).toEqual({ op: 'vesk', args: ['identity.get', [testId(1)]] });
    expect(reply).toEqual([{ code: 500, msg: 'vesk identity.get: rpc error 404: Identity not found' }]);
    expect(log).toHaveBeenCalledWith('Error:', reply[0]);
    expect(await rpc.vesk('host.get')).toEqual([null, expect.objectContaining({ port: 38001 })]);
  });

  it('after destroy the request is rejected before anything is sent', async () => {
    const { rpc, shell } = await linked();
    const sent = shell.invocations.length;
    rpc.destroy();
    await expect(rpc.request('x', [])).rejects.toThrow();
    expect(() => rpc.requestCallback('x', [], () => {})).toThrow();
    expect(shell.invocations.length).toBe(sent);
  });
});

describe('channel messages', () => {
  it('logs a frame that cannot be decoded and keeps handling later ones', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { rpc, shell } = await linked(scriptedBackend({ methods: { m: () => 1 } }));
    shell.deliverRaw(new Uint8Array([0xff, 0xff]));
    const reply = await rpc.request('m', []);
    expect(error.mock.calls[0][0]).toMatch(/could not handle a frame/);
    expect(reply).toEqual([null, 1]);
  });

  it('logs frames both ways while the "rpc" switch is set', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.stubGlobal('localStorage', { getItem: (k) => (k === 'rpc' ? '1' : null) });
    const { rpc, shell } = await linked(scriptedBackend({ methods: { m: () => 1 } }));
    await rpc.request('m', []);
    await flush(shell);
    vi.unstubAllGlobals();
    expect(log.mock.calls.map((c) => c[0])).toEqual(['> rpc frame:', '< rpc frame:']);
    expect(log.mock.calls[1][1]).toEqual({ ack: 1, data: 1 });
  });

  it('a fin as the only reply resolves [null, null]', async () => {
    const shell = fakeShell({ handle: (m, send) => send({ fin: m.id }) });
    const rpc = new RpcService(() => shell);
    await rpc.connect();
    expect(await rpc.request('x', [])).toEqual([null, null]);
  });
});
