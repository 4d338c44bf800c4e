// The dialog of a pending device-join or contact request for one of the own identities: the
// joining device's check code, then accept, decline or put off ("Later"). Join requests come
// first. It is mounted once for the page and opens by itself while a request is undecided and
// not put off; an accept or decline that fails shows its error here and keeps the request.
import { useEffect, useRef, useState } from 'react';
import { MdDevices, MdErrorOutline, MdFingerprint, MdPersonAddAlt } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { isDesktop } from '../../page/platform.js';
import { focusMainWindow } from '../../store/dashboardStore.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDialogFocus } from '../../layout/dialogFocus.js';
import { failureText } from '../../page/errorText.js';
import styles from './requestDialogs.module.css';

export const CHECK_HINT = 'The new device shows the same check code. Accept only if they match — if they differ, or you didn\'t start this, decline.';

export function shownRequest(list, dismissed) {
  const open = list.filter((r) => !dismissed.has(toHex(r.hash)));
  return open.find((r) => r.kind === 'join') ?? open[0] ?? null;
}

export function RequestDialog({ focusWindow = focusMainWindow }) {
  const { dashboard, ui } = useStores();
  const list = useDashboard((s) => s.contactRequest.list);
  const contacts = useDashboard((s) => s.contacts);
  const [dismissed, setDismissed] = useState(() => new Set());
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState(null);
  const dialog = useRef(null);
  const request = shownRequest(list, dismissed);
  const hash = request ? toHex(request.hash) : null;
  const desktop = isDesktop();

  useEffect(() => {
    setFailure(null);
    const el = dialog.current;
    if (!el) return;
    if (request && !el.open) {
      if (desktop) el.show();
      else el.showModal();
      focusWindow();
    } else if (!request && el.open) {
      el.close();
    }
  }, [hash]);

  const later = () => setDismissed((set) => new Set(set).add(hash));
  useDialogFocus(dialog, Boolean(request), later);

  const own = request && contacts.find((c) => c.privkey && toHex(c.uid) === toHex(request.luid));
  const identityName = own?.name || 'your identity';
  const join = request?.kind === 'join';

  const accept = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const error = await dashboard.getState().contactRequest.accept(request.luid, request.ruid);
      if (error) {
        setFailure(failureText('accept the request', error));
        return;
      }
      if (error === undefined) return;
      if (join) ui.getState().toast.success('Device added to ' + identityName);
      else {
        ui.getState().toast.success(request.name + ' added to your contacts');
        await dashboard.getState().finishContactFocus(toHex(request.luid), () => ui.getState().modal.closeTag('add-contact'));
      }
    } finally {
      setBusy(false);
    }
  };

  const decline = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const error = await dashboard.getState().contactRequest.decline(request.luid, request.ruid);
      if (error) setFailure(failureText('decline the request', error));
    } finally {
      setBusy(false);
    }
  };

  const kind = join ? 'join-request' : 'contact-request';
  return (
    <>
      {desktop && request && <div className={styles.requestBackdrop} />}
      <dialog
        ref={dialog}
        className={styles.requestDialog}
        data-testid={request ? kind : 'request-dialog'}
        onCancel={(e) => {
          e.preventDefault();
          if (request) later();
        }}
      >
        {request && (
          <div className={styles.requestBody}>
            {join ? (
              <>
                <h2>Add this device?</h2>
                <MdDevices aria-hidden className={styles.bigIcon} />
                <p>
                  <b>{request.device || 'A device'}</b> wants to sign in as <b>{identityName}</b>.
                </p>
                <div className={styles.checkBox}>
                  <MdFingerprint aria-hidden />
                  <span className={styles.checkCode} data-testid="join-request-fingerprint">
                    {request.fingerprint || '(unknown)'}
                  </span>
                </div>
                <p className={styles.hint}>{CHECK_HINT}</p>
              </>
            ) : (
              <>
                <h2>Add this contact?</h2>
                <MdPersonAddAlt aria-hidden className={styles.bigIcon} />
                <p>
                  <b>{request.name}</b> wants to connect with <b>{identityName}</b>.
                </p>
                <p className={styles.hint}>Accepting shares your profile with them and lets you exchange documents.</p>
              </>
            )}
            {failure && (
              <p className={styles.error} role="alert" data-testid="request-error">
                <MdErrorOutline aria-hidden /> {failure}
              </p>
            )}
            <div className={styles.requestButtons}>
              <button type="button" data-testid={kind + '-decline'} disabled={busy} onClick={decline}>
                Decline
              </button>
              <button type="button" className="primary" data-testid={kind + '-accept'} disabled={busy} onClick={accept}>
                {join ? 'They match — add device' : 'Accept'}
              </button>
            </div>
            <button type="button" className={styles.later} data-testid="request-later" onClick={later}>
              Later
            </button>
          </div>
        )}
      </dialog>
    </>
  );
}
