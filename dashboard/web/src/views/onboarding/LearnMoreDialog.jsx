// "No accounts needed": why there is nothing to sign up to, with a link to the developer site
// (opened by the system's browser through the shell, else by the web view itself).
import { MdCode, MdDevicesOther, MdKey, MdLock } from 'react-icons/md';
import styles from './onboarding.module.css';

export const DEVELOPER_SITE = 'https://vesk.dev/';

async function openSite() {
  try {
    const { openExternal } = await import('./openExternal.js');
    await openExternal(DEVELOPER_SITE);
  } catch {
    window.open(DEVELOPER_SITE, '_blank');
  }
}

const SECTIONS = [
  [MdKey, 'Your name comes with a key', 'Choosing your name generates a cryptographic key on this device. That key is your identity — no username, no password, no email. Nothing is registered anywhere.'],
  [MdLock, 'Your data stays yours', 'What you create is stored on your own devices and shared directly with the people and devices you choose. No middleman keeps a copy.'],
  [MdDevicesOther, 'Devices talk to each other', 'Your devices and your contacts\' devices connect directly — at home or across the internet. Offline? Everything keeps working locally and syncs up when you reconnect.'],
];

export function LearnMoreDialog() {
  return (
    <div className={styles.learnMore} data-testid="tech-content">
      <h2>No accounts needed</h2>
      <p className={styles.lead}>Vesk has no sign-up because there's nothing to sign up to: no company server, no user database. Your identity is created right here, on your device.</p>
      <div className={styles.sections}>
        {SECTIONS.map(([Icon, title, text]) => (
          <section key={title} className={styles.learnSection}>
            <Icon aria-hidden className={styles.learnIcon} />
            <div>
              <h3>{title}</h3>
              <p>{text}</p>
            </div>
          </section>
        ))}
        <section className={styles.learnSection}>
          <MdCode aria-hidden className={styles.learnIcon} />
          <div>
            <h3>Built in the open</h3>
            <p>
              Vesk is an open stack. If you want to look under the hood — or build your own app on it — everything is at{' '}
              <button type="button" className={styles.inlineLink} onClick={openSite}>
                {new URL(DEVELOPER_SITE).host}
              </button>
              .
            </p>
          </div>
        </section>
      </div>
    </div>
  );
}
