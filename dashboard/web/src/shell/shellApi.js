// The front end's one contact with the desktop shell: commands, message channels, window
// operations, the drag region and opening outside pages. README.md beside this file is the
// contract; webkitShell.js implements it in the program's web view, tests plug in their own.
import { webkitShell } from './webkitShell.js';

let current = null;

// Plugs in a shell implementation (tests, or another web view); null returns to detection.
export function installShell(impl) {
  current = impl;
}

// The shell in use. Outside the program's window there is none: every command then fails
// with a clear error, so the page shows why it cannot connect instead of hanging.
export function shellApi() {
  if (current) return current;
  const webview = webkitShell(typeof window === 'undefined' ? undefined : window);
  current = webview ?? noShell;
  return current;
}

const absent = () =>
  Promise.reject(new Error('No Vesk shell: this page runs outside the Vesk window'));

class NoChannel {
  constructor() {
    this.onmessage = null;
  }
}

const noShell = {
  invoke: absent,
  Channel: NoChannel,
  window: {
    show: absent,
    unminimize: absent,
    setFocus: absent,
    minimize: absent,
    toggleMaximize: absent,
    isMaximized: absent,
    close: absent,
  },
  dragRegion: 'data-shell-drag-region',
  openUrl: absent,
};

// Attributes that make an element a drag region of the window.
export function dragRegionProps() {
  return { [shellApi().dragRegion]: '' };
}
