// The page side of the shell in the program's web view: commands go out through the script
// message handler "vesk" (a promise per message), channel messages come back through
// window.__veskShell.deliver. The wire forms are written down in README.md.

export const DRAG_REGION = 'data-shell-drag-region';
const CHANNEL_PREFIX = '__CHANNEL__:';

export function toBase64(bytes) {
  let text = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(text);
}

export function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Returns the shell over win's message handler, or null when the page is not in the web view.
export function webkitShell(win) {
  const handler = win?.webkit?.messageHandlers?.vesk;
  if (!handler) return null;

  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  // Called by the shell for each message; a message for an unknown channel is dropped.
  win.__veskShell = {
    deliver(id, base64) {
      const channel = channels.get(id);
      if (!channel?.onmessage) return;
      const bytes = fromBase64(base64);
      channel.onmessage(bytes.buffer);
    },
  };

  async function invoke(cmd, payload) {
    const message =
      payload instanceof Uint8Array
        ? { cmd, bytes: toBase64(payload) }
        : { cmd, json: JSON.stringify(payload ?? {}) };
    try {
      return await handler.postMessage(message);
    } catch (error) {
      throw error instanceof Error ? error : new Error(String(error));
    }
  }

  const windowCommand = (name) => () => invoke('plugin:window|' + name, {});

  // A press on an element that is itself a drag region moves the window; a double click
  // maximises or restores it. Controls inside the region don't carry the attribute.
  win.document?.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!target?.hasAttribute?.(DRAG_REGION)) return;
    event.preventDefault();
    if (event.detail === 2) invoke('plugin:window|toggle_maximize', {}).catch(() => {});
    else invoke('plugin:window|start_dragging', {}).catch(() => {});
  });

  return {
    invoke,
    Channel,
    window: {
      show: windowCommand('show'),
      unminimize: windowCommand('unminimize'),
      setFocus: windowCommand('set_focus'),
      minimize: windowCommand('minimize'),
      toggleMaximize: windowCommand('toggle_maximize'),
      isMaximized: windowCommand('is_maximized'),
      close: windowCommand('close'),
    },
    dragRegion: DRAG_REGION,
    openUrl: (url) => invoke('plugin:opener|open_url', { url }),
  };
}
