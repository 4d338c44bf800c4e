// The page-wide developer-mode flag: read from storage once at load, changed only by set(),
// which stores it and tells every listener.
import { useEffect, useReducer } from 'react';
import { readStorage, writeStorage } from './storage.js';

const KEY = 'vesk.devMode';

function createDeveloperMode() {
  let on = readStorage(KEY) === '1';
  const listeners = new Set();
  return {
    get: () => on,
    set(value) {
      on = Boolean(value);
      writeStorage(KEY, on ? '1' : '0');
      for (const listener of [...listeners]) listener(on);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const developerMode = createDeveloperMode();
export { createDeveloperMode };

// For views that show something only in developer mode: re-renders on every change.
export function useDeveloperMode() {
  const [, rerender] = useReducer((n) => n + 1, 0);
  useEffect(() => developerMode.subscribe(rerender), []);
  return developerMode.get();
}
