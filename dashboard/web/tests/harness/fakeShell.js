// An in-process shell for unit tests: rpc_send bytes are decoded and handed to a backend
// (scriptedBackend), replies are encoded and delivered on the page's channel in order, as
// the real shell does. Everything travels through microtasks, so fake timers don't stall it.
import { encode, decode } from 'cbor2';

export function fakeShell(backend, { refuseInit = null } = {}) {
  const invocations = [];
  let channel = null;
  let queue = Promise.resolve();

  const deliver = (reply) => {
    const bytes = encode(reply);
    const target = channel;
    queue = queue.then(() => target?.onmessage?.(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)));
  };

  class Channel {
    constructor() {
      this.onmessage = null;
    }
  }

  const shell = {
    invocations,
    Channel,
    async invoke(cmd, payload) {
      invocations.push({ cmd, payload });
      if (cmd === 'rpc_init') {
        if (refuseInit) throw new Error(refuseInit);
        channel = payload.channel;
        return null;
      }
      if (cmd === 'rpc_send') {
        backend?.handle(decode(payload), deliver);
        return null;
      }
      return null;
    },
    // Sends raw bytes on the channel, as a backend that misbehaves would.
    deliverRaw(bytes) {
      const target = channel;
      queue = queue.then(() => target?.onmessage?.(bytes.buffer));
    },
    settle: () => queue,
    window: {
      show: async () => invocations.push({ cmd: 'show' }),
      unminimize: async () => invocations.push({ cmd: 'unminimize' }),
      setFocus: async () => invocations.push({ cmd: 'setFocus' }),
      minimize: async () => {},
      toggleMaximize: async () => {},
      isMaximized: async () => false,
      close: async () => {},
    },
    dragRegion: 'data-shell-drag-region',
    openUrl: async () => {},
  };
  return shell;
}

// Lets every queued microtask and delivery run (a few rounds: replies trigger requests).
export async function flush(shell, rounds = 20) {
  for (let i = 0; i < rounds; i++) {
    await shell?.settle();
    await new Promise((resolve) => queueMicrotask(resolve));
  }
}
