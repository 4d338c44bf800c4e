// Toasts in the bottom-right corner, each leaving by itself (3, 5 or 8 seconds by type), and
// the details dialog of one toast, which stays open when its toast goes.
import { useEffect, useRef, useState } from 'react';
import { MdCheckCircleOutline, MdClose, MdErrorOutline, MdInfoOutline } from 'react-icons/md';
import { JsonTree } from '../json/JsonTree.jsx';
import { useUi } from './stores.js';
import { useDialogFocus } from './dialogFocus.js';

const ICONS = { info: MdInfoOutline, error: MdErrorOutline, success: MdCheckCircleOutline };
const DETAIL_TITLES = { error: 'Error Details', success: 'Success Details' };

function ToastDetails({ toast, onClose }) {
  const dialog = useRef(null);
  useDialogFocus(dialog, Boolean(toast), onClose);
  useEffect(() => {
    const el = dialog.current;
    if (toast && el && !el.open) el.showModal();
    if (!toast && el?.open) el.close();
  }, [toast]);
  return (
    <dialog
      ref={dialog}
      className="toast-details"
      data-testid="toast-details-dialog"
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      {toast && (
        <>
          <header className="dialog-header">
            <h2>{DETAIL_TITLES[toast.type] ?? 'Details'}</h2>
            <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
              <MdClose />
            </button>
          </header>
          <p className="toast-details-message">{toast.message}</p>
          <div className="toast-details-tree">
            <JsonTree value={toast.details} depth={6} />
          </div>
          <footer className="dialog-footer">
            <button type="button" onClick={onClose}>
              Close
            </button>
          </footer>
        </>
      )}
    </dialog>
  );
}

export function Toasts() {
  const toast = useUi((s) => s.toast);
  const container = useRef(null);
  const [details, setDetails] = useState(null);
  const any = toast.items.length > 0;

  useEffect(() => {
    const el = container.current;
    if (!el?.showPopover) return;
    const open = el.matches(':popover-open');
    if (any && !open) el.showPopover();
    if (!any && open) el.hidePopover();
  }, [any]);

  return (
    <>
      <div ref={container} className={any ? 'toast-container shown' : 'toast-container'} popover="manual" data-testid="toast-container">
        {toast.items.map((item) => {
          const Icon = ICONS[item.type] ?? MdInfoOutline;
          return (
            <div key={item.id} className={'toast toast-' + item.type} data-testid={'toast-' + item.type} role="status">
              <Icon className="toast-icon" aria-hidden />
              <span className="toast-message">{item.message}</span>
              {'details' in item && (
                <button type="button" className="toast-details-button" data-testid="toast-details" onClick={() => setDetails(item)}>
                  Details
                </button>
              )}
              <button type="button" className="icon-button toast-dismiss" aria-label="Dismiss" data-testid="toast-dismiss" onClick={() => toast.dismiss(item.id)}>
                <MdClose />
              </button>
            </div>
          );
        })}
      </div>
      <ToastDetails toast={details} onClose={() => setDetails(null)} />
    </>
  );
}
