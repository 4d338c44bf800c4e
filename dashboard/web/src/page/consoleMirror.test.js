import { describe, expect, it } from 'vitest';
import { BUFFER_LIMIT, installConsoleMirror } from './consoleMirror.js';

function fakeConsole() {
  const printed = [];
  const c = {};
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) c[level] = (...args) => printed.push([level, ...args]);
  return { c, printed };
}

function fakeWindow() {
  const listeners = {};
  return { listeners, addEventListener: (name, fn) => (listeners[name] = fn) };
}

// The mirror with a command function that arrives when `arrive` is called.
function mirror() {
  const { c, printed } = fakeConsole();
  const win = fakeWindow();
  const sent = [];
  let arrive;
  const loaded = new Promise((resolve) => (arrive = resolve));
  installConsoleMirror({ console: c, win, loadInvoke: () => loaded });
  const deliver = async (fn = async (cmd, record) => sent.push([cmd, record])) => {
    arrive(fn);
    await loaded;
    await Promise.resolve();
  };
  return { c, printed, win, sent, deliver };
}

describe('console mirror', () => {
  it('keeps the first 500 records before the command is known and drops the 501st', async () => {
    const m = mirror();
    for (let i = 1; i <= BUFFER_LIMIT + 1; i++) m.c.log('line ' + i);
    await m.deliver();
    expect(m.sent.length).toBe(BUFFER_LIMIT);
    expect(m.sent[0]).toEqual(['webui_log', { level: 'log', msg: 'line 1' }]);
    expect(m.sent.at(-1)[1].msg).toBe('line 500');
    m.c.warn('after');
    expect(m.sent.at(-1)).toEqual(['webui_log', { level: 'warn', msg: 'after' }]);
  });

  it.each([
    ['text and an Error', ['x', new Error('e')], (r) => {
      expect(r.msg).toBe('x');
      expect(r.args[0]).toMatchObject({ name: 'Error', message: 'e' });
      expect(r.args[0].stack).toContain('Error: e');
    }],
    ['an object alone: its JSON text and no args', [{ a: 1 }], (r) => expect(r).toEqual({ level: 'error', msg: '{"a":1}' })],
    ['a value JSON cannot write: its plain text', [1n, 2n], (r) => expect(r).toEqual({ level: 'error', msg: '1', args: ['2'] })],
  ])('records %s', async (_, args, check) => {
    const m = mirror();
    await m.deliver();
    m.c.error(...args);
    check(m.sent[0][1]);
    expect(m.printed[0]).toEqual(['error', ...args]);
  });

  it('installing twice wraps each console function once', async () => {
    const { c } = fakeConsole();
    const sent = [];
    const load = async () => (cmd, r) => sent.push(r);
    installConsoleMirror({ console: c, loadInvoke: load });
    const once = c.info;
    installConsoleMirror({ console: c, loadInvoke: load });
    expect(c.info).toBe(once);
    await Promise.resolve();
    await Promise.resolve();
    c.info('x');
    expect(sent.filter((r) => r.msg === 'x').length).toBe(1);
  });

  it('sends uncaught errors and rejections to the backend only', async () => {
    const m = mirror();
    await m.deliver();
    m.win.listeners.error({ message: 'boom', filename: 'a.js', lineno: 1, colno: 2, error: null });
    m.win.listeners.unhandledrejection({ reason: { code: 1 } });
    expect(m.sent.map(([, r]) => r.msg)).toEqual(['uncaught: boom', 'unhandledrejection: {"code":1}']);
    expect(m.printed).toEqual([]);
  });

  it('drops a failed send, whether it throws or rejects, and never prints', async () => {
    const m = mirror();
    let calls = 0;
    await m.deliver(() => {
      calls++;
      if (calls === 1) throw new Error('gone');
      return Promise.reject(new Error('later'));
    });
    m.c.log('a');
    m.c.log('b');
    await Promise.resolve();
    expect(calls).toBe(2);
    expect(m.printed).toEqual([
      ['log', 'a'],
      ['log', 'b'],
    ]);
  });
});
