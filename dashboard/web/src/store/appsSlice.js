// Local apps known to the core, the peers each one sees, and which contacts each app may see
// per granted identity.
import { toHex } from '../rpc/id.js';
import { vesk } from './call.js';
import { failureText } from '../page/errorText.js';

const settingsKey = (appId, uid) => toHex(appId) + ':' + toHex(uid);

export function appsSlice(set, get) {
  return {
    apps: {
      list: [],
      peers: new Map(),
      contactSettings: new Map(),

      refresh: async () => {
        const [error, data] = await vesk(get, 'app.list', []);
        if (error) return;
        set((s) => {
          s.apps.list = Array.isArray(data) ? data : [];
        });
      },

      // Resolves to null, or the text to show.
      remove: async (appId) => {
        const [error] = await vesk(get, 'app.remove', [appId]);
        if (error) return failureText('remove the app', error);
        await get().apps.refresh();
        return null;
      },

      refreshPeers: async (appId) => {
        const [error, data] = await vesk(get, 'app.peers', [appId]);
        if (error || !data) return;
        set((s) => {
          s.apps.peers.set(toHex(appId), data);
        });
      },

      getContactSettings: async (appId, uid) => {
        const [error, data] = await vesk(get, 'app.getContacts', [appId, uid]);
        if (error || !data) return null;
        set((s) => {
          s.apps.contactSettings.set(settingsKey(appId, uid), data);
        });
        return data;
      },

      setContactSettings: async (appId, uid, settings) => {
        const [error] = await vesk(get, 'app.setContacts', [appId, uid, settings]);
        if (error) return false;
        set((s) => {
          s.apps.contactSettings.set(settingsKey(appId, uid), settings);
        });
        return true;
      },
    },
  };
}
