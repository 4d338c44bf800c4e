import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Client, CANCEL_TIMEOUT_MS } from './client.js';

function client() {
  const written = [];
  const c = new Client((m) => written.push(m));
  return { c, written };
}

describe('request numbering and message shape', () => {
  it.each([
    ['first request with a callback gets id 1', (c, cb) => [c.request('a', [], cb)], [1], [{ op: 'a', args: [], id: 1 }]],
    [
      'a request without callback consumes a number and carries no id',
      (c, cb) => [c.request('a', [1]), c.request('b', [], cb)],
      [null, 2],
      [{ op: 'a', args: [1] }, { op: 'b', args: [], id: 2 }],
    ],
    ['an object as args is left out', (c, cb) => [c.request('a', { x: 1 }, cb)], [1], [{ op: 'a', id: 1 }]],
  ])('%s', (_, act, ids, messages) => {
    const { c, written } = client();
    expect(act(c, () => {})).toEqual(ids);
    expect(written).toEqual(messages);
  });
});

describe('routing replies', () => {
  it.each([
    ['ack', { ack: 1, data: 'x' }, [[null, 'x', true]], false],
    ['err', { err: 1, data: { code: 404, msg: 'Identity not found' } }, [[{ code: 404, msg: 'Identity not found' }, { code: 404, msg: 'Identity not found' }, true]], false],
    ['fin', { fin: 1 }, [[null, null, true]], false],
    ['sig keeps the request open', { sig: 1, data: ['x'] }, [[null, ['x'], false]], true],
  ])('%s', (_, reply, expected, stillOpen) => {
    const { c } = client();
    const seen = [];
    c.request('op', [], (...a) => seen.push(a));
    c.messageReceived(reply);
    expect(seen).toEqual(expected);
    expect(c.requests.has(1)).toBe(stillOpen);
  });

  it('calls the callback with the request context as receiver and returns its result', () => {
    const { c } = client();
    let receiver;
    c.request('op', [], function () {
      receiver = this;
      return 'result';
    });
    expect(c.messageReceived({ ack: 1 })).toBe('result');
    expect(receiver.id).toBe(1);
  });

  it('ignores a reply for an id that is not pending, without a trace', () => {
    const { c } = client();
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    expect(c.messageReceived({ ack: 99 })).toBeUndefined();
    expect(log).not.toHaveBeenCalled();
    log.mockRestore();
  });

  it('removes a final reply even when its callback throws', () => {
    const { c } = client();
    c.request('op', [], () => {
      throw new Error('view failed');
    });
    expect(() => c.messageReceived({ ack: 1 })).toThrow('view failed');
    expect(c.requests.size).toBe(0);
  });

  it('requestAsync settles on the first reply: data, null for fin, rejection for err', async () => {
    const { c } = client();
    const a = c.requestAsync('a', []);
    const b = c.requestAsync('b', []);
    const e = c.requestAsync('e', []);
    c.messageReceived({ sig: 1, data: 'first' });
    c.messageReceived({ ack: 1, data: 'second' });
    c.messageReceived({ fin: 2 });
    c.messageReceived({ err: 3, data: { code: 1, msg: 'no' } });
    await expect(a).resolves.toBe('first');
    await expect(b).resolves.toBeNull();
    await expect(e).rejects.toEqual({ code: 1, msg: 'no' });
  });

  it('emit, send and end write the page-side messages', () => {
    const { c, written } = client();
    c.request('op', [], function () {});
    c.requests.get(1).context.emit('item');
    c.send('hello', 1);
    c.end(7);
    expect(written.slice(1)).toEqual([{ sig: 1, data: 'item' }, { push: 'hello', data: 1 }, { end: 7 }]);
  });
});

describe('cancel', () => {
  let log;
  beforeEach(() => {
    vi.useFakeTimers();
    log = vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    log.mockRestore();
  });

  function openStream() {
    const { c, written } = client();
    const seen = [];
    const id = c.request('signals', [], (...a) => seen.push(a));
    return { c, written, seen, context: c.requests.get(id).context };
  }

  it('writes {end}, drops later items with a line, and a fin ends the request', () => {
    const { c, written, seen, context } = openStream();
    context.cancel();
    expect(written.at(-1)).toEqual({ end: 1 });
    c.messageReceived({ sig: 1, data: 'late' });
    expect(seen).toEqual([]);
    expect(log).toHaveBeenCalledWith('This request is canceled. Not calling the callback.');
    c.messageReceived({ fin: 1 });
    expect(seen).toEqual([[null, null, true]]);
    vi.advanceTimersByTime(CANCEL_TIMEOUT_MS);
    expect(log).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['just before 1500 ms nothing is logged', CANCEL_TIMEOUT_MS - 1, false],
    ['at 1500 ms without a fin the timeout line is logged and the entry stays', CANCEL_TIMEOUT_MS, true],
  ])('%s', (_, elapsed, logged) => {
    const { c, context } = openStream();
    context.cancel();
    vi.advanceTimersByTime(elapsed);
    const timeoutLines = log.mock.calls.filter((call) => String(call[0]).startsWith('rpc-client: timeout'));
    expect(timeoutLines.length).toBe(logged ? 1 : 0);
    if (logged) expect(timeoutLines[0][1]).toBe(1);
    expect(c.requests.has(1)).toBe(true);
  });

  it('after the final reply throws and sends nothing', () => {
    const { c, written, context } = openStream();
    c.messageReceived({ ack: 1 });
    const before = written.length;
    expect(() => context.cancel()).toThrow();
    expect(written.length).toBe(before);
  });
});
