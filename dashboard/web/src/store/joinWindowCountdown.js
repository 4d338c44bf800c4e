// The open join window's time left as "m:ss", re-rendered every second while a window is open.
import { useEffect, useReducer } from 'react';
import { dashboardStore } from './dashboardStore.js';
import { formatCountdown, joinWindowRemaining } from './joinModeSlice.js';

export function useJoinWindowCountdown(store = dashboardStore) {
  const joinMode = store((s) => s.joinMode);
  const [, tick] = useReducer((n) => n + 1, 0);
  const open = Boolean(joinMode.activeIdentity && joinMode.openedAt != null);
  useEffect(() => {
    if (!open) return undefined;
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [open]);
  if (!open) return null;
  const remaining = joinWindowRemaining(joinMode, Date.now());
  return { remaining, text: formatCountdown(remaining) };
}

// The name the views know it by.
export const joinWindowCountdown = useJoinWindowCountdown;
