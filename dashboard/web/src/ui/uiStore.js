// uiStore: what the interface shows rather than what the backend holds: theme, current view,
// onboarding flags, the side-panel stack, the modal stack, toasts and the confirmation dialog.
// Views open panels, dialogs, toasts and confirmations only through these slices.
import { create } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import { applyTheme, saveTheme, storedTheme } from '../page/theme.js';
import { readStorage, writeStorage } from '../page/storage.js';

export const ONBOARDED_KEY = 'morvit-onboarded';
export const TOAST_MS = { info: 5000, error: 8000, success: 3000 };
export const VIEWS = ['people', 'apps', 'settings'];

export function createUiStore({ storage = { get: readStorage, set: writeStorage }, theme = { stored: storedTheme, apply: applyTheme, save: saveTheme } } = {}) {
  const initialTheme = theme.stored();
  theme.apply(initialTheme);

  return create(
    immer((set, get) => {
      const addToast = (message, type, details) => {
        const id = get().toast._nextId;
        set((s) => {
          s.toast._nextId = id + 1;
          s.toast.items.push(details === undefined ? { id, message, type } : { id, message, type, details });
        });
        setTimeout(() => get().toast.dismiss(id), TOAST_MS[type] ?? TOAST_MS.info);
        return id;
      };

      return {
        theme: {
          current: initialTheme,
          set: (value) => {
            set((s) => {
              s.theme.current = value;
            });
            theme.save(value);
            theme.apply(value);
          },
        },

        view: 'people',
        setView: (view) =>
          set((s) => {
            s.view = view;
          }),
        // The settings tab asked for from elsewhere (a link to the relay setting); the
        // settings view selects it once and clears it.
        settingsTab: null,
        openSettings: (tab) =>
          set((s) => {
            s.view = 'settings';
            s.settingsTab = tab;
          }),
        settingsTabShown: () =>
          set((s) => {
            s.settingsTab = null;
          }),

        onboarding: {
          isCompleted: storage.get(ONBOARDED_KEY) === 'true',
          justCreatedIdentity: false,
          markIdentityCreated: () =>
            set((s) => {
              s.onboarding.justCreatedIdentity = true;
            }),
          completeOnboarding: () => {
            storage.set(ONBOARDED_KEY, 'true');
            set((s) => {
              s.onboarding.isCompleted = true;
            });
          },
          reset: () => {
            storage.set(ONBOARDED_KEY, null);
            set((s) => {
              s.onboarding.isCompleted = false;
              s.onboarding.justCreatedIdentity = false;
            });
          },
        },

        aside: {
          show: false,
          stack: [],
          push: (panel) =>
            set((s) => {
              s.aside.stack.push(panel);
              s.aside.show = true;
            }),
          pop: () =>
            set((s) => {
              s.aside.stack.pop();
              s.aside.show = s.aside.stack.length > 0;
            }),
          closeAll: () =>
            set((s) => {
              s.aside.stack = [];
              s.aside.show = false;
            }),
        },

        modal: {
          show: false,
          stack: [],
          _nextId: 1,
          open: (node, options = {}) => {
            const id = get().modal._nextId;
            set((s) => {
              s.modal._nextId = id + 1;
              s.modal.stack.push({ id, node, options });
              s.modal.show = true;
            });
            return id;
          },
          pop: () =>
            set((s) => {
              s.modal.stack.pop();
              s.modal.show = s.modal.stack.length > 0;
            }),
          // The user closed the top dialog without answering it (its close button, Escape):
          // it is popped, and its onDismiss option, when it has one, is called.
          dismiss: () => {
            const top = get().modal.stack.at(-1);
            get().modal.pop();
            top?.options?.onDismiss?.();
          },
          closeTag: (tag) =>
            set((s) => {
              s.modal.stack = s.modal.stack.filter((entry) => entry.options?.tag !== tag);
              s.modal.show = s.modal.stack.length > 0;
            }),
          closeAll: () =>
            set((s) => {
              s.modal.stack = [];
              s.modal.show = false;
            }),
        },

        toast: {
          items: [],
          _nextId: 1,
          show: (message, type = 'info', details) => addToast(message, type, details),
          error: (message, details) => addToast(message, 'error', details),
          success: (message) => addToast(message, 'success'),
          dismiss: (id) =>
            set((s) => {
              s.toast.items = s.toast.items.filter((t) => t.id !== id);
            }),
        },

        confirm: {
          current: null,
          show: (req) =>
            new Promise((resolve) => {
              get().confirm.current?.resolve(false);
              set((s) => {
                s.confirm.current = {
                  title: req.title,
                  message: req.message,
                  confirmText: req.confirmText ?? 'Confirm',
                  cancelText: req.cancelText ?? 'Cancel',
                  danger: Boolean(req.danger),
                  resolve,
                };
              });
            }),
          _resolve: (answer) => {
            const current = get().confirm.current;
            if (!current) return;
            set((s) => {
              s.confirm.current = null;
            });
            current.resolve(answer);
          },
        },
      };
    }),
  );
}

export const uiStore = createUiStore();
