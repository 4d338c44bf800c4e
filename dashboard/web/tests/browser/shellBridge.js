// The browser suite's shell: before the page loads, it defines the web view's message handler
// (window.webkit.messageHandlers.vesk) and forwards every message to this process, which
// answers as the desktop shell does (the wire forms of src/shell/README.md): rpc_send bytes go
// to a backend, replies come back as window.__veskShell.deliver(channel, base64) in order.
//
// The backend is anything with handle(message, send): a scriptedBackend, or a bridge onto the
// real program's backend once one exists (the same messages, carried to another process).
import { encode, decode } from 'cbor2';

const CHANNEL_PREFIX = '__CHANNEL__:';

export async function attachShell(page, backend, { maximized = false } = {}) {
  const log = []; // webui_log payloads
  const windowCalls = [];
  let channel = null;
  let delivering = Promise.resolve();
  let isMaximized = maximized;

  const deliver = (reply) => {
    const base64 = Buffer.from(encode(reply)).toString('base64');
    const target = channel;
    delivering = delivering
      .then(() => page.evaluate(([id, b64]) => window.__veskShell.deliver(id, b64), [target, base64]))
      .catch(() => {});
  };

  await page.exposeBinding('__veskTestPost', async (source, message) => {
    const { cmd } = message;
    const payload = message.json !== undefined ? JSON.parse(message.json) : undefined;
    if (cmd === 'rpc_init') {
      const ref = payload?.channel;
      if (typeof ref !== 'string' || !ref.startsWith(CHANNEL_PREFIX)) throw new Error('invalid args `channel`');
      channel = Number(ref.slice(CHANNEL_PREFIX.length));
      return null;
    }
    if (cmd === 'rpc_send') {
      if (message.bytes === undefined) throw new Error('rpc_send: body wasn\'t raw bytes');
      backend.handle(decode(new Uint8Array(Buffer.from(message.bytes, 'base64'))), deliver);
      return null;
    }
    if (cmd === 'webui_log') {
      log.push(payload);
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
