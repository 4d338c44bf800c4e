// The directory of published identities, one holder per view that uses it: the relay link's
// status (asked at once and every 10 s while the view is on screen), the own entry, search
// results and the one error of the last operation (its sentence for the user, and the
// backend's error behind it).
import { useEffect, useReducer, useRef } from 'react';
import { toHex } from '../rpc/id.js';
import { failureText } from '../page/errorText.js';
import { NOT_CONNECTED } from '../rpc/rpcService.js';
import { dashboardStore } from './dashboardStore.js';

export const DIRECTORY_POLL_MS = 10000;

export function createDirectoryAccess(getRpc, onChange = () => {}) {
  const state = {
    entries: [],
    ownEntry: null,
    isPublished: false,
    isLoading: false,
    searchLoading: false,
    error: null,
    failure: null,
    connected: null,
  };
  const update = (fields) => {
    Object.assign(state, fields);
    onChange(state);
  };

  // [error, data]; a call that could not be made, or threw, is an error too.
  const call = async (method, args) => {
    try {
      const rpc = getRpc();
      if (!rpc) return [NOT_CONNECTED];
      return (await rpc.request(method, args)) ?? [];
    } catch (failure) {
      return [{ failure }];
    }
  };
  const failed = (action, error, fields = {}) => update({ ...fields, error: failureText(action, error), failure: error });

  const api = {
    state,

    refreshStatus: async () => {
      const [error, data] = await call('directory.status', []);
      update({ connected: !error && data ? Boolean(data.connected) : false });
    },

    checkPublishStatus: async (uid) => {
      const [error, data] = await call('directory.find', [uid]);
      if (error) {
        failed('check whether this identity is in the directory', error);
        return false;
      }
      const own = Array.isArray(data) && data.length ? data[0] : null;
      update({ ownEntry: own, isPublished: Boolean(own), error: null, failure: null });
      return true;
    },

    // Resolves to whether the identity was published; the error text says why not.
    publish: async (uid, meta) => {
      update({ isLoading: true, error: null, failure: null });
      const [error] = await call('directory.publish', meta === undefined ? [uid] : [uid, meta]);
      if (error) {
        failed('publish to the directory', error, { isLoading: false });
        return false;
      }
      await api.checkPublishStatus(uid);
      update({ isLoading: false });
      return true;
    },

    unpublish: async (uid) => {
      update({ isLoading: true, error: null, failure: null });
      const [error] = await call('directory.unpublish', [uid]);
      if (error) {
        failed('take this identity out of the directory', error, { isLoading: false });
        return false;
      }
      await api.checkPublishStatus(uid);
      update({ isLoading: false });
      return true;
    },

    search: async (text, excludeUid) => {
      if (!getRpc() || !String(text ?? '').trim()) {
        update({ entries: [] });
        return;
      }
      update({ searchLoading: true, error: null, failure: null });
      const [error, data] = await call('directory.find', [text]);
      if (error) {
        failed('search the directory', error, { searchLoading: false });
        return;
      }
      const excluded = excludeUid ? toHex(excludeUid) : null;
      const entries = (Array.isArray(data) ? data : []).filter((e) => !excluded || toHex(e.uid) !== excluded);
      update({ entries, searchLoading: false, error: null, failure: null });
    },

    // Resolves to whether the request went out.
    sendContactRequest: async (uid, entry) => {
      const [error] = await call('directory.friendRequest', [uid, entry]);
      if (error) {
        failed('send the contact request', error);
        return false;
      }
      update({ error: null, failure: null });
      return true;
    },

    clearError: () => update({ error: null, failure: null }),
  };
  return api;
}

export function useDirectoryAccess(store = dashboardStore) {
  const rpc = store((s) => s.rpc);
  const [, rerender] = useReducer((n) => n + 1, 0);
  const holder = useRef(null);
  const rpcRef = useRef(rpc);
  rpcRef.current = rpc;
  if (!holder.current) holder.current = createDirectoryAccess(() => rpcRef.current, rerender);

  useEffect(() => {
    if (!rpc) return undefined;
    holder.current.refreshStatus();
    const timer = setInterval(() => holder.current.refreshStatus(), DIRECTORY_POLL_MS);
    return () => clearInterval(timer);
  }, [rpc]);

  return holder.current;
}

// The name the views know it by.
export const directoryAccess = useDirectoryAccess;
