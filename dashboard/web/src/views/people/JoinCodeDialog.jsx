// "Add a device to …": the identity's device-join invite while its join window is open, with
// the 6-digit code for a device that cannot scan. Once it has seen the window open, it closes
// itself when the window closes (expired, used, locked or closed elsewhere).
import { useEffect, useRef } from 'react';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useJoinWindowCountdown } from '../../store/joinWindowCountdown.js';
import { BundleQr } from '../../invite/BundleQr.jsx';
import styles from './dialogs.module.css';

export function JoinCodeDialog({ uid, name }) {
  const { dashboard, ui } = useStores();
  const active = useDashboard((s) => s.joinMode.activeIdentity);
  const code = useDashboard((s) => s.joinMode.code);
  const countdown = useJoinWindowCountdown(dashboard);
  const open = active === toHex(uid) && Boolean(code);
  const seenOpen = useRef(false);

  useEffect(() => {
    if (open) seenOpen.current = true;
    else if (seenOpen.current) {
      seenOpen.current = false;
      ui.getState().modal.closeTag('join-code');
    }
  }, [open, ui]);

  return (
    <div className={styles.dialog} data-testid="bundle-qr">
      <h2>{'Add a device to ' + name}</h2>
      <p className={styles.lead}>
        On the new device choose <b>I already use this on another device</b>, then scan this.
      </p>
      <div className={styles.qr}>
        <BundleQr uid={uid} kind="join" code={code ?? undefined} size={240} />
      </div>
      {code && (
        <p className={styles.centered}>
          No camera? Find <b>{name}</b> there under Nearby or Directory and enter{' '}
          <b className={styles.joinCode} data-testid="bundle-join-code">
            {code}
          </b>
          {countdown?.text ? ' · closes in ' + countdown.text : null}
        </p>
      )}
      <p className={styles.note}>Both devices then show a check code. Accept here only if they match.</p>
    </div>
  );
}
