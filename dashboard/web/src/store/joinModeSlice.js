// The join window of an own identity: opened and closed by the user, or seen in the core's
// identity list. The core states the window's end ("expires") on its own second counter; the
// store keeps a reading of that counter (from the open reply, where expires - ttl is the
// core's now) so the countdown follows the core's end, also after the page reloads. The
// reading lives in session storage: it is as old as the program, and so is the core.
import { toHex } from '../rpc/id.js';
import { request } from './call.js';

export const CORE_CLOCK_KEY = 'vesk.coreClock';

function readClock(env) {
  try {
    const clock = JSON.parse(env.session.get(CORE_CLOCK_KEY));
    return Number.isFinite(clock?.coreSeconds) && Number.isFinite(clock?.atMs) ? clock : null;
  } catch {
    return null;
  }
}

// Seconds left on the open window, 0 once it has expired, or null when nothing is open or the
// core's clock has not been read in this run of the program (its end is then unknown).
export function joinWindowRemaining(joinMode, nowMs) {
  if (!joinMode.activeIdentity || joinMode.openedAt == null) return null;
  const { expires, clock } = joinMode;
  if (typeof expires !== 'number' || !clock) return null;
  const coreNow = clock.coreSeconds + Math.floor((nowMs - clock.atMs) / 1000);
  return Math.max(0, expires - coreNow);
}

export function formatCountdown(seconds) {
  if (seconds == null) return '';
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function joinModeSlice(set, get, env) {
  return {
    joinMode: {
      activeIdentity: null,
      code: null,
      expires: null,
      openedAt: null,
      locked: false,
      clock: readClock(env),

      // Resolves to the join code, or null.
      enable: async (uid, ttl) => {
        const args = ttl === undefined ? [uid] : [uid, ttl];
        const [error, data] = await request(get, 'joinWindow.open', args);
        if (error) return null;
        const now = env.now();
        const expires = typeof data?.expires === 'number' ? data.expires : null;
        const clock =
          expires !== null && typeof data?.ttl === 'number' ? { coreSeconds: expires - data.ttl, atMs: now } : null;
        if (clock) env.session.set(CORE_CLOCK_KEY, JSON.stringify(clock));
        set((s) => {
          const j = s.joinMode;
          j.activeIdentity = toHex(uid);
          j.code = data?.code ?? null;
          j.expires = expires;
          j.openedAt = now;
          j.locked = false;
          if (clock) j.clock = clock;
        });
        return data?.code ?? null;
      },

      // Resolves to whether the window was closed.
      disable: async (uid) => {
        if (!get().rpc) return false;
        const [error] = await request(get, 'joinWindow.close', [uid]);
        if (error) return false;
        set((s) => {
          const j = s.joinMode;
          j.activeIdentity = null;
          j.code = null;
          j.expires = null;
          j.openedAt = null;
        });
        return true;
      },

      syncFromIdentities: () => {
        const open = get().contacts.find((c) => c.privkey && c.joinMode);
        const active = open ? toHex(open.uid) : null;
        const code = open?.joinCode ?? null;
        set((s) => {
          const j = s.joinMode;
          if (active !== j.activeIdentity || code !== j.code) j.openedAt = active ? env.now() : null;
          j.activeIdentity = active;
          j.code = code;
          j.expires = open?.joinExpires ?? null;
        });
      },
    },
  };
}
