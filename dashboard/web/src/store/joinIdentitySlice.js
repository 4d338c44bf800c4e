// This device joining an identity that the user has on another device: a temporary identity
// sends the join request, and once the other device accepts, the core makes the identity ours
// and the temporary one goes. Temporary uids are remembered across reloads so that the next
// start removes what a reload left behind.
import { toHex } from '../rpc/id.js';
import { vesk, start } from './call.js';
import { joinPayload as payload } from '../invite/bundle.js';

export const TEMP_UIDS_KEY = 'vesk.joinTempUids';

function readTempUids(env) {
  try {
    const list = JSON.parse(env.storage.get(TEMP_UIDS_KEY));
    return Array.isArray(list) ? list.filter((u) => typeof u === 'string') : [];
  } catch {
    return [];
  }
}

const writeTempUids = (env, list) => env.storage.set(TEMP_UIDS_KEY, JSON.stringify(list));

export function joinIdentitySlice(set, get, env) {
  const patch = (fields) =>
    set((s) => {
      Object.assign(s.joinIdentity, fields);
    });

  // Makes the temporary identity; yields its uid, or nothing after setting the error.
  const createTemp = async () => {
    const [, host] = await vesk(get, 'host.get', []);
    const [error, created] = await vesk(get, 'identity.create', [host?.name || 'device']);
    if (error || !created?.uid) {
      patch({ status: 'error', error: 'Failed to create temporary identity' });
      return undefined;
    }
    writeTempUids(env, [...readTempUids(env), toHex(created.uid)]);
    const [, list] = await vesk(get, 'identity.list', []);
    const entry = (Array.isArray(list) ? list : []).find((i) => toHex(i.uid) === toHex(created.uid));
    patch({ tempUid: created.uid, fingerprint: entry?.signers?.[0]?.fingerprint ?? null });
    return created.uid;
  };

  const send = async (target, operation, argsFor, fallback, useReplyText) => {
    if (!get().rpc) return;
    patch({ status: 'requesting', targetIdentity: target, earlyAnswer: null });
    const tempUid = await createTemp();
    if (!tempUid) return;
    const [error] = await vesk(get, operation, argsFor(tempUid));
    if (error) {
      await vesk(get, 'identity.remove', [tempUid]);
      patch({ status: 'error', tempUid: null, error: (useReplyText && error.msg) || fallback });
      return;
    }
    // The other device may have answered while the request was still going out: a
    // refusal was kept for now, and the identity signal found no waiting join then, so
    // look again now.
    const early = get().joinIdentity.earlyAnswer;
    if (early) {
      patch({ status: 'error', error: early, earlyAnswer: null });
      return;
    }
    patch({ status: 'waiting' });
    get().joinIdentity.checkCompletion();
  };

  return {
    joinIdentity: {
      status: 'idle',
      tempUid: null,
      targetIdentity: null,
      fingerprint: null,
      error: null,
      earlyAnswer: null, // a refusal that came while the request was going out

      start: async () => {
        if (!get().rpc) return;
        patch({ status: 'searching', error: null, targetIdentity: null, tempUid: null });
        const stale = new Set(readTempUids(env));
        const [, list] = await vesk(get, 'identity.list', []);
        for (const entry of Array.isArray(list) ? list : []) {
          if (entry.privkey && stale.has(toHex(entry.uid))) await vesk(get, 'identity.remove', [entry.uid]);
        }
        writeTempUids(env, []);
        await get().discovery.local.refresh();
        await get().updateIdentity();
      },

      sendRequestToCert: (target, cert, code) =>
        send(
          target,
          'identity.contact.request.send',
          (tempUid) => [tempUid, cert, payload(code)],
          'Failed to send join request',
          true,
        ),

      sendRequest: (peer, code) =>
        send(
          { name: peer.name, ruid: peer.ruid },
          'nearby.contactRequest',
          (tempUid) => [tempUid, peer.ruid, peer.rhid, payload(code)],
          'Failed to send join request',
          false,
        ),

      // Whether uid is a temporary identity of a join, this one's or one a reload left.
      isTemporary: (uid) => {
        const hex = toHex(uid);
        const { tempUid } = get().joinIdentity;
        return (tempUid && toHex(tempUid) === hex) || readTempUids(env).includes(hex);
      },

      checkCompletion: () => {
        const { status, targetIdentity, tempUid } = get().joinIdentity;
        if (status !== 'waiting' || !targetIdentity?.ruid) return;
        const target = toHex(targetIdentity.ruid);
        const joined = get().contacts.find((c) => c.uid && toHex(c.uid) === target);
        if (!joined?.privkey) return;
        // The core drops the temporary identity itself once the join is done.
        const tempLeft = tempUid && get().contacts.some((c) => c.uid && toHex(c.uid) === toHex(tempUid));
        if (tempLeft) start(vesk(get, 'identity.remove', [tempUid]));
        patch({ status: 'success', tempUid: null, fingerprint: null });
        start(get().updateIdentity());
      },

      cancel: async () => {
        const { tempUid } = get().joinIdentity;
        if (get().rpc && tempUid) await vesk(get, 'identity.remove', [tempUid]);
        patch({ status: 'idle', tempUid: null, targetIdentity: null, fingerprint: null, error: null });
        await get().updateIdentity();
      },
    },
  };
}
