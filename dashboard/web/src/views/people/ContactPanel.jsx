// The side panel of one contact: name, online state and short uid; in developer mode the
// contact's signers and hosts as the core reports them; and removing the contact.
import { useEffect, useState } from 'react';
import { MdDevices, MdKey, MdRouter } from 'react-icons/md';
import { Id, toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDeveloperMode } from '../../page/developerMode.js';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { Avatar } from './Avatar.jsx';
import { failureText } from '../../page/errorText.js';
import styles from './panels.module.css';

const shortUid = (hex) => (hex ? hex.slice(0, 12) + '...' + hex.slice(-8) : '');

function sameBytes(a, b) {
  if (!a || !b) return false;
  return toHex(a) === toHex(b);
}

export function ContactPanel({ user }) {
  const { dashboard, ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const identity = useDashboard((s) => s.identity);
  const online = useDashboard((s) => s.onlineStatus.get(toHex(user.uid)) === true);
  const devMode = useDeveloperMode();
  const [details, setDetails] = useState(null);
  const [loading, setLoading] = useState(false);
  const [removing, setRemoving] = useState(false);
  const hex = toHex(user.uid);

  useEffect(() => {
    if (!rpc) return undefined;
    let current = true;
    setLoading(true);
    rpc
      .vesk('identity.get', [Id.from(user.uid)])
      .then(([error, data]) => {
        if (current && !error && data) setDetails(data);
      })
      .catch((failure) => console.error('Failed to load identity details:', failure))
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [hex, rpc]);

  const remove = async () => {
    const label = user.name || 'this contact';
    const yes = await ui.getState().confirm.show({
      title: 'Remove Contact',
      message: `Are you sure you want to remove "${label}" from your contacts?`,
      confirmText: 'Remove',
      danger: true,
    });
    if (!yes) return;
    setRemoving(true);
    try {
      const [error] = await dashboard.getState().rpc.vesk('identity.remove', [Id.from(user.uid)]);
      if (error) {
        console.error('Failed to remove contact:', error);
        ui.getState().toast.error(failureText(`remove ${label}`, error), error);
        return;
      }
      await dashboard.getState().updateIdentity();
      ui.getState().aside.pop();
    } catch (failure) {
      console.error('Failed to remove contact:', failure);
      ui.getState().toast.error(failureText(`remove ${label}`, failure), String(failure?.message ?? failure));
    } finally {
      setRemoving(false);
    }
  };

  const signers = Array.isArray(details?.signers) ? details.signers : [];
  const hosts = Array.isArray(details?.hosts) ? details.hosts : [];
  const isSelf = identity && sameBytes(identity.uid, user.uid);

  return (
    <div className={styles.panel} data-testid="contact-panel">
      <header className={styles.header}>
        <Avatar className={styles.avatar40} alt={user.name} fallback="avatar" />
        <div className={styles.headerText}>
          <div className={styles.nameLine}>
            <span className={styles.name}>{user.name || 'Unknown'}</span>
            {online && <span className={`${styles.pill} ${styles.pillSuccess}`}>online</span>}
          </div>
          <div className={styles.mono}>{shortUid(hex)}</div>
        </div>
      </header>

      {devMode && loading && <p className={styles.muted}>Loading details...</p>}
      {devMode && details && (
        <>
          {signers.length > 0 && (
            <section className={styles.section}>
              <h3>
                <MdKey aria-hidden /> {`Signers (${signers.length})`}
              </h3>
              <ul className={styles.rows}>
                {signers.map((s, i) => (
                  <li key={toHex(s.signerId) ?? i} className={styles.rowLine}>
                    <span>{s.name || 'Unnamed'}</span>
                    <span className={styles.mono}>{(toHex(s.signerId) ?? '').slice(0, 12) + '...'}</span>
                  </li>
                ))}
              </ul>
            </section>
          )}
          {hosts.length > 0 ? (
            <section className={styles.section}>
              <h3>
                <MdRouter aria-hidden /> {`Hosts (${hosts.length})`}
              </h3>
              <ul className={styles.rows}>
                {hosts.map((h, i) => (
                  <li key={i} className={styles.hostBlock}>
                    <div>
                      <MdDevices aria-hidden /> {h.role || 'device'}
                    </div>
                    {(Array.isArray(h.transports) ? h.transports : []).map((t, j) => (
                      <div key={j} className={`${styles.mono} ${styles.ellipsis}`}>
                        {t}
                      </div>
                    ))}
                  </li>
                ))}
              </ul>
            </section>
          ) : (
            <p className={styles.muted}>
              <MdRouter aria-hidden /> No host information available
            </p>
          )}
        </>
      )}

      {!isSelf && (
        <div className={styles.actionsRight}>
          <button type="button" className="danger" disabled={removing} {...actionAttributes('contact.remove')} onClick={remove}>
            {removing ? 'Removing...' : 'Remove Contact'}
          </button>
        </div>
      )}
    </div>
  );
}
