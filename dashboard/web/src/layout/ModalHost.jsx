// The modal stack's host: one dialog element showing the top entry, non-modal with its own
// backdrop on the desktop (so the title bar stays usable), modal elsewhere. The dialog holds
// the keyboard while open (dialogFocus.js); Escape and the close button dismiss the top
// entry; each entry renders inside an error boundary of its own.
import { Component, useEffect, useRef } from 'react';
import { MdClose } from 'react-icons/md';
import { isDesktop } from '../page/platform.js';
import { useUi } from './stores.js';
import { useDialogFocus } from './dialogFocus.js';

class ModalBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null };
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  componentDidCatch(error) {
    console.error('Modal content crashed:', error);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="modal-error" data-testid="modal-error">
        <h2>Something went wrong</h2>
        <p>This dialog hit an error and couldn't render. You can close it and keep using the app.</p>
        <pre>{String(this.state.error?.message ?? this.state.error)}</pre>
      </div>
    );
  }
}

// The entry's content as a component of its own, so that content which cannot render fails
// below the boundary rather than in it.
function ModalContent({ node }) {
  return node;
}

export function ModalHost() {
  const modal = useUi((s) => s.modal);
  const dialog = useRef(null);
  const top = modal.stack[modal.stack.length - 1];
  const desktop = isDesktop();

  useEffect(() => {
    const el = dialog.current;
    if (!el) return;
    if (top && !el.open) {
      if (desktop) el.show();
      else el.showModal();
      el.focus();
    } else if (!top && el.open) {
      el.close();
    }
  }, [top?.id, desktop]);

  useDialogFocus(dialog, Boolean(top), modal.dismiss);

  return (
    <>
      {desktop && top && <div className="modal-backdrop" />}
      <dialog ref={dialog} className="modal" data-testid="modal" tabIndex={-1} onCancel={(e) => e.preventDefault()}>
        {top && (
          <>
            <button type="button" className="modal-close" aria-label="Close" onClick={modal.dismiss}>
              <MdClose aria-hidden />
            </button>
            <section className="modal-content">
              <ModalBoundary key={top.id}>
                <ModalContent node={top.node} />
              </ModalBoundary>
            </section>
          </>
        )}
      </dialog>
    </>
  );
}
