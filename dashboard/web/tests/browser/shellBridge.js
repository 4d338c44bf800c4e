// The browser suite's shell: before the page loads, it defines the web view's message handler
// (window.webkit.messageHandlers.vesk) and forwards every message to this process, which
// answers as the desktop shell does (the wire forms of src/shell/README.md): rpc_send bytes go
// to a backend, replies come back as window.__veskShell.deliver(channel, base64) in order.
//
// The backend is anything with handle(message, send), a scriptedBackend, or the real program's
// backend (tests/harness/realBackend.js), which takes the three commands as they are (init,
// send, log) and hands back each channel message's bytes unchanged.
import { encode, decode } from 'cbor2';

const CHANNEL_PREFIX = '__CHANNEL__:';

export async function attachShell(page, backend, { maximized = false } = {}) {
  const log = []; // webui_log payloads
  const windowCalls = [];
  let channel = null;
  let delivering = Promise.resolve();
  let isMaximized = maximized;

  const deliverBytes = (bytes) => {
    const base64 = Buffer.from(bytes).toString('base64');
    const target = channel;
    delivering = delivering
      .then(() => page.evaluate(([id, b64]) => window.__veskShell.deliver(id, b64), [target, base64]))
      .catch(() => {});
  };
  const deliver = (reply) => deliverBytes(encode(reply));
  const real = typeof backend.send === 'function' && typeof backend.init === 'function';

  await page.exposeBinding('__veskTestPost', async (source, message) => {
    const { cmd } = message;
    const payload = message.json !== undefined ? JSON.parse(message.json) : undefined;
    if (cmd === 'rpc_init') {
      const ref = payload?.channel;
      if (typeof ref !== 'string' || !ref.startsWith(CHANNEL_PREFIX)) throw new Error('invalid args `channel`');
      channel = Number(ref.slice(CHANNEL_PREFIX.length));
      if (real) await backend.init(deliverBytes);
      return null;
    }
    if (cmd === 'rpc_send') {
      if (message.bytes === undefined) throw new Error('rpc_send: body wasn\'t raw bytes');
      if (real) {
        await backend.send(Buffer.from(message.bytes, 'base64'));
        return null;
      }
      backend.handle(decode(new Uint8Array(Buffer.from(message.bytes, 'base64'))), deliver);
      return null;
    }
    if (cmd === 'webui_log') {
      log.push(payload);
      if (real) await backend.log(payload);
      return null;
    }
    if (cmd.startsWith('plugin:window|')) {
      const name = cmd.slice('plugin:window|'.length);
      windowCalls.push(name);
      if (name === 'toggle_maximize') isMaximized = !isMaximized;
      if (name === 'is_maximized') return isMaximized;
      return null;
    }
    throw new Error(`Command ${cmd} not found`);
  });

  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: {
        vesk: { postMessage: (message) => window.__veskTestPost(message) },
      },
    };
  });

  return { log, windowCalls, settle: () => delivering };
}
