// The backend's signals: one subscription ("signals") opened at connect, and what each signal
// name does to the store. Ids in signal payloads arrive as byte arrays; Maps and Sets are keyed
// by hex text, so both forms meet.
import { toHex } from '../rpc/id.js';
import { start } from './call.js';

// The debugging record keeps the latest signals only: a page lives as long as the program.
const RECORDED_SIGNALS = 1000;

const DECLINED_TEXT = 'The other device declined the request.';
const REJECTED_TEXT =
  'The other device rejected the request — check the join code and that join mode is still on there.';

// The other device's refusal of a join: it ends the wait, or, while the request is still
// going out, is kept until it is out (see joinIdentitySlice's send).
function answerJoin(set, get, text) {
  const { status } = get().joinIdentity;
  if (status !== 'waiting' && status !== 'requesting') return;
  set((s) => {
    if (status === 'waiting') {
      s.joinIdentity.status = 'error';
      s.joinIdentity.error = text;
    } else {
      s.joinIdentity.earlyAnswer = text;
    }
  });
}

function peerSignal(set, get, payload, online) {
  if (!payload) return;
  const own = get().identity ? toHex(get().identity.uid) : null;
  set((s) => {
    if (payload.ruid) s.onlineStatus.set(toHex(payload.ruid), online);
    if (payload.luid && own && toHex(payload.luid) !== own) s.onlineStatus.set(toHex(payload.luid), online);
    if (payload.rhid) {
      if (online) s.peerHosts.add(toHex(payload.rhid));
      else s.peerHosts.delete(toHex(payload.rhid));
    }
  });
}

// name -> effect(set, get, payload, env); a name without an entry is only recorded.
export const signalEffects = {
  'backend.health': (set, get, payload) => {
    if (!payload) return;
    set((s) => {
      s.health = payload;
      if (payload.status === 'ready') {
        s.ready = true;
        s.connecting = false;
      }
    });
  },
  'document.changed': (set, get) => {
    get().document.change();
    start(get().introduction.refresh());
    start(get().contactRequest.refresh());
  },
  contactRequest: (set, get) => {
    start(get().contactRequest.refresh());
    start(get().updateIdentity());
  },
  'contactRequest.rejected': (set, get) => answerJoin(set, get, REJECTED_TEXT),
  // A join the other device declined would otherwise wait for ever.
  'contactRequest.declined': (set, get) => answerJoin(set, get, DECLINED_TEXT),
  'joinMode.locked': (set, get) => {
    start(get().updateIdentity());
    set((s) => {
      s.joinMode.locked = true;
    });
  },
  nearby: (set, get) => start(get().discovery.local.refresh()),
  identity: (set, get) =>
    start(
      get()
        .updateIdentity()
        .then(() => {
          get().joinIdentity.checkCompletion();
          get().joinMode.syncFromIdentities();
        }),
    ),
  'peer.online': (set, get, payload) => peerSignal(set, get, payload, true),
  'peer.offline': (set, get, payload) => peerSignal(set, get, payload, false),
  connection: (set, get) => start(get().connections.refresh()),
  app: (set, get) => start(get().apps.refresh()),
  'app.pending': (set, get, payload, env) =>
    start(
      get()
        .appApproval.refresh()
        .then((newlyPending) => newlyPending && env.focusWindow()),
    ),
  'admin.request': (set, get, payload, env) => {
    if (!payload) return;
    get().adminRequest.handleRequest(payload);
    start(env.focusWindow());
  },
};

export function subscribeSignals(set, get, env) {
  const win = env.win ?? {};
  win.receivedSignals = [];
  win.signalSubscriptionStatus = 'connecting';
  get().rpc.requestCallback('signals', [], (error, item) => {
    if (error) {
      win.signalSubscriptionStatus = 'error: ' + (error.msg ?? error);
      console.error('Signal subscription error:', error);
      return;
    }
    if (item === 'ok' || (Array.isArray(item) && item.length === 1 && item[0] === 'ok')) {
      win.signalSubscriptionStatus = 'connected';
      return;
    }
    if (!Array.isArray(item) || typeof item[0] !== 'string') return;
    const [name, ...payloads] = item;
    win.receivedSignals.push({
      timestamp: env.now(),
      message: 'Signal: ' + name + (payloads.length ? ' with data' : ' no data'),
    });
    if (win.receivedSignals.length > RECORDED_SIGNALS) win.receivedSignals.shift();
    signalEffects[name]?.(set, get, payloads[0], env);
  });
}
