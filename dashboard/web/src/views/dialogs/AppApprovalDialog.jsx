// A new local app waits in the core's quarantine: the user allows or denies it.
import { useState } from 'react';
import { MdInfoOutline, MdWarningAmber } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useUi } from '../../layout/stores.js';
import styles from './requestDialogs.module.css';

// The dialog closes by its tag, not as the top entry: another dialog may have opened above it.
export const APP_APPROVAL_TAG = 'app-approval';

export function AppApprovalDialog({ app }) {
  const approval = useDashboard((s) => s.appApproval);
  const closeTag = useUi((s) => s.modal.closeTag);
  const [busy, setBusy] = useState(false);
  const protocols = Array.isArray(app.protocols) ? app.protocols : [];

  const answer = async (allow) => {
    if (busy) return;
    setBusy(true);
    closeTag(APP_APPROVAL_TAG);
    await (allow ? approval.approve(app.appId) : approval.deny(app.appId));
  };

  return (
    <div className={styles.dialog} data-testid="app-approval">
      <h2>{app.name + ' wants to connect'}</h2>
      <p className={styles.accessLine}>
        <MdInfoOutline aria-hidden />
        <span>
          A new app on this device asks to use Vesk
          {protocols.length > 0 && (
            <>
              {' for '}
              <b>{protocols.join(', ')}</b>
            </>
          )}
          .{!app.admin && ' It sees no identity until you grant one.'} App id <code>{toHex(app.appId).slice(0, 16) + '…'}</code>
        </span>
      </p>
      {app.admin && (
        <p className={`${styles.accessLine} ${styles.warn}`}>
          <MdWarningAmber aria-hidden />
          <span>
            It asks for <b>admin</b>: full control of Vesk on this device. It sees every identity and contact without any grant, and can create, remove and grant identities and approve other apps. Only allow apps you trust with all of that.
          </span>
        </p>
      )}
      <div className={styles.actions}>
        <button type="button" data-testid="app-deny" disabled={busy} onClick={() => answer(false)}>
          Deny
        </button>
        <button type="button" className="primary" data-testid="app-approve" disabled={busy} onClick={() => answer(true)}>
          Allow
        </button>
      </div>
    </div>
  );
}
