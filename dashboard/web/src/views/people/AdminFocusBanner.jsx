// The banner of a local app's identity request: which app asks what of which identity, the
// button that opens its dialog again, and Done, which answers the app.
import { MdApps } from 'react-icons/md';
import styles from './people.module.css';

function focusText(focus, name, joinMode, countdown) {
  const app = <b>{focus.appName}</b>;
  const who = <b>{name}</b>;
  if (focus.kind === 'manage') {
    return (
      <>
        Opened from {app} on {who}.
      </>
    );
  }
  if (focus.kind === 'contact') {
    return (
      <>
        Adding a contact to {who} for {app}.
      </>
    );
  }
  if (joinMode.activeIdentity === focus.uid) {
    return (
      <>
        Waiting for your other device to join {who} — code{' '}
        <b className={styles.bannerCode} data-testid="join-code">
          {joinMode.code}
        </b>
        {countdown?.text ? ' · closes in ' + countdown.text : null}
      </>
    );
  }
  return (
    <>
      Adding a device to {who} for {app}.
    </>
  );
}

export function AdminFocusBanner({ focus, row, joinMode, countdown, onOpen, onDone }) {
  const name = row?.name ?? 'this identity';
  const offer = row && focus.kind !== 'manage';
  return (
    <div className={`${styles.banner} ${styles.bannerFocus}`} data-testid="admin-focus-banner">
      <MdApps aria-hidden className={styles.bannerIcon} />
      <span className={styles.bannerText}>{focusText(focus, name, joinMode, countdown)}</span>
      <span className={styles.bannerButtons}>
        {offer && (
          <button type="button" className="primary" data-testid={focus.kind === 'contact' ? 'admin-focus-contact' : 'admin-focus-join'} onClick={onOpen}>
            {focus.kind === 'contact' ? 'Add contact' : 'Show code'}
          </button>
        )}
        <button type="button" data-testid="admin-focus-done" onClick={onDone}>
          Done
        </button>
      </span>
    </div>
  );
}
