// The confirmation dialog: a modal question answered by its two buttons; Escape answers no.
import { useEffect, useRef } from 'react';
import { useUi } from './stores.js';
import { useDialogFocus } from './dialogFocus.js';

export function ConfirmDialog() {
  const confirm = useUi((s) => s.confirm);
  const dialog = useRef(null);
  const current = confirm.current;
  useDialogFocus(dialog, Boolean(current), () => confirm._resolve(false));

  useEffect(() => {
    const el = dialog.current;
    if (!el) return;
    if (current && !el.open) el.showModal();
    if (!current && el.open) el.close();
  }, [current]);

  return (
    <dialog
      ref={dialog}
      className="confirm-dialog"
      data-testid="confirm-dialog"
      onCancel={(e) => {
        e.preventDefault();
        confirm._resolve(false);
      }}
    >
      {current && (
        <>
          <h2>{current.title}</h2>
          {current.message && <p>{current.message}</p>}
          <div className="confirm-buttons">
            <button type="button" data-testid="confirm-cancel" onClick={() => confirm._resolve(false)}>
              {current.cancelText}
            </button>
            <button type="button" className={current.danger ? 'danger' : 'primary'} data-testid="confirm-confirm" onClick={() => confirm._resolve(true)}>
              {current.confirmText}
            </button>
          </div>
        </>
      )}
    </dialog>
  );
}
