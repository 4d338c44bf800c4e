// dashboardStore: everything the front end knows about the backend and the actions that
// change it. Built from slices (base data and signals, requests, admin requests, apps, join
// window, device join); the environment (RPC link, clock, storage, window focus) is passed
// in, so tests build a store over a scripted backend.
import { create } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import { enableMapSet } from 'immer';
import { RpcService } from '../rpc/rpcService.js';
import { shellApi } from '../shell/shellApi.js';
import { isDesktop } from '../page/platform.js';
import { readStorage, writeStorage } from '../page/storage.js';
import { baseSlice } from './baseSlice.js';
import { requestSlices } from './requestSlices.js';
import { adminRequestSlice } from './adminRequestSlice.js';
import { appsSlice } from './appsSlice.js';
import { joinModeSlice } from './joinModeSlice.js';
import { joinIdentitySlice } from './joinIdentitySlice.js';

enableMapSet();

// Brings the desktop window to the front; failures are ignored.
export async function focusMainWindow() {
  if (!isDesktop()) return;
  try {
    const w = shellApi().window;
    await w.show();
    await w.unminimize();
    await w.setFocus();
  } catch {
    // the window stays where it is
  }
}

function sessionValue(key) {
  try {
    return globalThis.sessionStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function setSessionValue(key, value) {
  try {
    globalThis.sessionStorage?.setItem(key, value);
  } catch {
    // the reading is only lost
  }
}

export function browserEnv() {
  return {
    makeRpc: () => new RpcService(),
    focusWindow: focusMainWindow,
    now: () => Date.now(),
    location: () => globalThis.location ?? { protocol: 'http:', host: '' },
    win: typeof window === 'undefined' ? undefined : window,
    storage: { get: readStorage, set: writeStorage },
    session: { get: sessionValue, set: setSessionValue },
  };
}

export function createDashboardStore(env = browserEnv()) {
  return create(
    immer((set, get) => ({
      ...baseSlice(set, get, env),
      ...requestSlices(set, get, env),
      ...adminRequestSlice(set, get, env),
      ...appsSlice(set, get, env),
      ...joinModeSlice(set, get, env),
      ...joinIdentitySlice(set, get, env),
    })),
  );
}

export const dashboardStore = createDashboardStore();
