// Contact and device-join requests, apps waiting for approval, and introductions: the lists
// the user decides on, and the decisions.
import { toHex } from '../rpc/id.js';
import { vesk, request } from './call.js';

export function requestSlices(set, get) {
  return {
    contactRequest: {
      list: [],
      // Fails when "request.list" answers an error; connect reports that.
      refresh: async () => {
        const [error, data] = await request(get, 'request.list', []);
        if (error) throw new Error('request.list: ' + (error.msg ?? 'failed'));
        const list = (Array.isArray(data) ? data : []).filter((r) => r.status === 'pending');
        set((s) => {
          s.contactRequest.list = list;
        });
      },
      accept: (luid, ruid) => decide(get, 'request.accept', luid, ruid),
      decline: (luid, ruid) => decide(get, 'request.decline', luid, ruid),
    },

    appApproval: {
      pending: [],
      // Hex ids of pending apps whose dialog was closed without an answer: they stay in the
      // core's quarantine, and the apps behind them get their dialogs.
      dismissed: [],
      dismiss: (appId) =>
        set((s) => {
          const id = toHex(appId);
          if (!s.appApproval.dismissed.includes(id)) s.appApproval.dismissed.push(id);
        }),
      // Resolves to whether an app is newly pending.
      refresh: async () => {
        const [error, data] = await vesk(get, 'app.pending', []);
        if (error) {
          console.error('Failed to list pending apps:', error);
          return false;
        }
        if (!Array.isArray(data)) return false;
        const present = new Set(get().appApproval.pending.map((app) => toHex(app.appId)));
        const added = data.some((app) => !present.has(toHex(app.appId)));
        set((s) => {
          s.appApproval.pending = data;
          const still = new Set(data.map((app) => toHex(app.appId)));
          s.appApproval.dismissed = s.appApproval.dismissed.filter((id) => still.has(id));
        });
        return added;
      },
      approve: (appId) => answerApp(get, 'app.approve', appId, 'Failed to approve app:'),
      deny: (appId) => answerApp(get, 'app.deny', appId, 'Failed to deny app:'),
    },

    introduction: {
      requests: [],
      refresh: async () => {
        const [, data] = await request(get, 'introduction.requests', []);
        set((s) => {
          s.introduction.requests = Array.isArray(data) ? data : [];
        });
      },
      create: async (aboutUid, toUid, message) => {
        const [error, data] = await request(get, 'introduction.create', [aboutUid, toUid, message]);
        if (error) {
          console.error('Failed to create introduction:', error);
          return null;
        }
        await get().introduction.refresh();
        return data;
      },
      accept: (id) => answerIntroduction(get, 'introduction.accept', id, 'Failed to accept introduction:'),
      decline: (id) => answerIntroduction(get, 'introduction.decline', id, 'Failed to decline introduction:'),
    },
  };
}

// Resolves to null when decided, else the error record (or undefined when nothing matched).
async function decide(get, method, luid, ruid) {
  const match = get().contactRequest.list.find(
    (r) => (!luid || toHex(r.luid) === toHex(luid)) && (!ruid || toHex(r.ruid) === toHex(ruid)),
  );
  if (!match) return undefined;
  const [error] = await request(get, method, [match.hash]);
  if (error) return error;
  await get().contactRequest.refresh();
  await get().updateIdentity();
  return null;
}

async function answerApp(get, operation, appId, failure) {
  const [error] = await vesk(get, operation, [appId]);
  if (error) console.error(failure, error);
  await get().appApproval.refresh();
  await get().apps.refresh();
}

async function answerIntroduction(get, method, id, failure) {
  const [error] = await request(get, method, [id]);
  if (error) {
    console.error(failure, error);
    return;
  }
  await get().introduction.refresh();
}
