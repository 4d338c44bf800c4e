// Requests that other local apps put to the admin app. An identity request naming an identity
// becomes the people view's focus; any other request is shown in a dialog, one at a time:
// a request arriving while a dialog is open waits in a queue, and each dialog answers the
// request it shows. Every request is answered once: an answer under way is recorded in
// `answering`, a second one for the same request is dropped, and a request whose grant
// failed stays pending so that its dialog is shown again.
import { Id, toHex } from '../rpc/id.js';
import { vesk, start } from './call.js';
import { failureText } from '../page/errorText.js';

const FOCUS_KINDS = ['contact', 'join', 'manage'];
export const GRANT_REFUSED_TO_APP = 'Identity could not be granted';

export function accessSummary(access) {
  const all = access?.contacts === 'all';
  return {
    contactMode: all ? 'all' : 'none',
    summary: all
      ? 'will use this identity and see all its contacts'
      : 'will use this identity only — you choose which contacts to share',
  };
}

const isUid = (v) => v instanceof Id || ArrayBuffer.isView(v);

export function adminRequestSlice(set, get) {
  // The request has been answered: the next queued one takes the dialog.
  const finish = (id) =>
    set((s) => {
      const slice = s.adminRequest;
      if (slice.pending?.id === id) slice.pending = slice.queue.shift() ?? null;
      else slice.queue = slice.queue.filter((r) => r.id !== id);
    });

  // Runs answer(req) unless an answer of req is already under way; while it runs the
  // request counts as being answered.
  const answerOnce = async (req, answer) => {
    if (get().adminRequest.answering.includes(req.id)) return null;
    set((s) => {
      s.adminRequest.answering.push(req.id);
    });
    try {
      return await answer();
    } finally {
      set((s) => {
        s.adminRequest.answering = s.adminRequest.answering.filter((id) => id !== req.id);
      });
    }
  };

  return {
    adminRequest: {
      pending: null,
      focus: null,
      queue: [],
      answering: [],

      refresh: async () => {
        const [error, data] = await vesk(get, 'admin.requests', []);
        if (error) {
          console.error('Failed to list admin requests:', error);
          return;
        }
        const { pending, focus } = get().adminRequest;
        if (Array.isArray(data) && data.length && !pending && !focus) get().adminRequest.handleRequest(data[0]);
      },

      handleRequest: (req) => {
        const type = String(req.requestType ?? '');
        const kind = type.startsWith('identity.') ? type.slice('identity.'.length) : null;
        if (FOCUS_KINDS.includes(kind)) {
          const uid = req.access?.uid;
          if (!isUid(uid)) {
            start(vesk(get, 'admin.response', [req.id, false, type + ' requires { uid }']));
            return;
          }
          const focus = get().adminRequest.focus;
          if (focus && focus.requestId !== req.id) {
            start(vesk(get, 'admin.response', [focus.requestId, false, 'Superseded']));
          }
          set((s) => {
            s.adminRequest.focus = { requestId: req.id, appName: req.appName, kind, uid: toHex(uid) };
          });
          return;
        }
        set((s) => {
          const slice = s.adminRequest;
          if (!slice.pending) slice.pending = req;
          else if (slice.pending.id !== req.id && !slice.queue.some((r) => r.id === req.id)) slice.queue.push(req);
        });
      },

      // Grants uid to the app of req (the dialog's own request). Resolves to null when the app
      // has the identity and its request is answered (or an answer was already under way),
      // else the text to show the user; after an error the request stays pending, unanswered.
      grant: (uid, req = get().adminRequest.pending) => {
        if (!req) return Promise.resolve(null);
        return answerOnce(req, async () => {
          const [error, granted] = await vesk(get, 'app.grantIdentity', [req.appId, uid]);
          if (error) {
            console.error('Failed to grant identity:', error);
            return failureText(`give ${req.appName || 'the app'} this identity`, error);
          }
          if (granted === false) {
            const text = `${req.appName || 'The app'} could not be given this identity: it is not registered or already holds as many identities as it may.`;
            console.error('Failed to grant identity:', text);
            await vesk(get, 'admin.response', [req.id, false, GRANT_REFUSED_TO_APP]);
            finish(req.id);
            return text;
          }
          const { contactMode } = accessSummary(req.access);
          await get().apps.setContactSettings(req.appId, uid, { mode: contactMode, contacts: [] });
          await vesk(get, 'admin.response', [req.id, true]);
          finish(req.id);
          return null;
        });
      },

      // Answers req with a refusal: its Cancel button, and its dialog closed without an answer.
      cancel: (text, req = get().adminRequest.pending) => {
        if (!req) return Promise.resolve();
        return answerOnce(req, async () => {
          await vesk(get, 'admin.response', [req.id, false, text || 'User cancelled']);
          finish(req.id);
        });
      },

      complete: async (success, message) => {
        const focus = get().adminRequest.focus;
        if (!focus) return;
        const args = message === undefined ? [focus.requestId, success] : [focus.requestId, success, message];
        await vesk(get, 'admin.response', args);
        set((s) => {
          s.adminRequest.focus = null;
        });
      },

      contactDone: async (uid) => {
        const focus = get().adminRequest.focus;
        if (focus?.kind !== 'contact' || focus.uid !== toHex(uid)) return false;
        await get().adminRequest.complete(true);
        return true;
      },
    },

    finishContactFocus: async (uid, close) => {
      if (await get().adminRequest.contactDone(uid)) close();
    },
  };
}
