// Onboarding: the welcome step that names and creates the first identity, the choice to join
// an identity of another device instead, and, once an identity exists, the connect step that
// leads into the people view. A join in progress keeps the join step on screen whatever step
// was chosen, so it survives the root's switch between its placements.
import { useEffect, useRef, useState } from 'react';
import { MdArrowBack, MdCheckCircle, MdLink } from 'react-icons/md';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { PeopleView } from '../people/PeopleView.jsx';
import { JoinPanel } from './JoinPanel.jsx';
import { LearnMoreDialog } from './LearnMoreDialog.jsx';
import { NameHint } from './NameHint.jsx';
import { checkName, limitName, nameNote } from '../../page/names.js';
import styles from './onboarding.module.css';

export const CREATE_DELAY_MS = 600;

function ConnectStep({ onComplete }) {
  const identity = useDashboard((s) => s.identity);
  const contacts = useDashboard((s) => s.contacts);
  const contact = contacts.find((c) => !c.privkey);
  if (contact) {
    return (
      <div className={styles.card}>
        <MdCheckCircle aria-hidden className={styles.doneIcon} />
        <h1>Connected!</h1>
        <p className={styles.lead}>
          You are now connected with <b>{contact.name || 'your first contact'}</b>. You can add more identities and contacts on the People page.
        </p>
        <button type="button" className={`primary ${styles.wide}`} data-testid="continue-to-app-button" onClick={onComplete}>
          Continue to App
        </button>
      </div>
    );
  }
  return (
    <div className={`${styles.card} ${styles.cardWide}`}>
      <MdCheckCircle aria-hidden className={styles.doneIcon} />
      <h1>{'Hi ' + (identity?.name ?? '') + '!'}</h1>
      <p className={styles.lead}>Your cryptographic identity has been created. Now let's find people to connect with.</p>
      <PeopleView embedded onComplete={onComplete} />
    </div>
  );
}

function WelcomeStep({ onCreate, onJoin }) {
  const { ui } = useStores();
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const [failed, setFailed] = useState(false);
  const input = useRef(null);
  const timer = useRef(null);
  useEffect(() => {
    input.current?.focus();
    return () => clearTimeout(timer.current);
  }, []);

  const checked = checkName(name);
  const note = nameNote(name);

  const submit = (event) => {
    event.preventDefault();
    if (!checked.name || creating) return;
    setCreating(true);
    setFailed(false);
    timer.current = setTimeout(async () => {
      const created = await onCreate(checked.name);
      if (created) return;
      setCreating(false);
      setFailed(true);
    }, CREATE_DELAY_MS);
  };

  return (
    <div className={creating ? `${styles.card} ${styles.leaving}` : styles.card}>
      <div className={styles.brandMark} aria-hidden>
        V
      </div>
      <h1>Welcome</h1>
      <form className={styles.form} onSubmit={submit}>
        <input ref={input} type="text" placeholder="Your name" aria-label="Your name" data-testid="identity-alias-input" value={name} onChange={(e) => setName(limitName(e.target.value))} />
        <button type="submit" className="primary" disabled={!checked.name || creating} {...actionAttributes('identity.create')}>
          {creating ? 'Creating...' : 'Next'}
        </button>
      </form>
      {failed && (
        <p className="hint warn" role="alert">
          Your identity could not be created. Please try again.
        </p>
      )}
      {!failed && <NameHint note={note} />}
      <div className={styles.or}>
        <span>or</span>
      </div>
      <button type="button" className={styles.secondary} data-testid="link-existing-identity-button" onClick={onJoin}>
        I already use this on another device
      </button>
      <button type="button" className={styles.linkButton} data-testid="learn-more-button" onClick={() => ui.getState().modal.open(<LearnMoreDialog />)}>
        Wait, no registration? Learn more
      </button>
    </div>
  );
}

export function IdentityCreation({ onCreate, onComplete, showConnectStep = false }) {
  const { dashboard } = useStores();
  const identity = useDashboard((s) => s.identity);
  const joinStatus = useDashboard((s) => s.joinIdentity.status);
  const [step, setStep] = useState('choose');

  let content;
  if (showConnectStep && identity && joinStatus === 'idle') {
    content = <ConnectStep onComplete={onComplete} />;
  } else if (step === 'joining' || joinStatus !== 'idle') {
    content = (
      <div className={`${styles.card} ${styles.cardJoin}`}>
        {/* Once the device has joined there is nothing to go back to. */}
        {joinStatus !== 'success' && (
          <button
            type="button"
            className={styles.back}
            data-testid="join-back-button"
            onClick={async () => {
              await dashboard.getState().joinIdentity.cancel();
              setStep('choose');
            }}
          >
            <MdArrowBack aria-hidden /> Back
          </button>
        )}
        <div className={styles.joinHeader}>
          <MdLink aria-hidden />
          <h2>Sign in with your other device</h2>
        </div>
        <JoinPanel success={{ label: 'Continue', action: onComplete, testId: 'join-continue-button' }} />
      </div>
    );
  } else {
    content = (
      <WelcomeStep
        onCreate={onCreate}
        onJoin={() => {
          setStep('joining');
          dashboard.getState().joinIdentity.start();
        }}
      />
    );
  }

  return (
    <main className={styles.onboarding} data-testid="identity-creation">
      {content}
    </main>
  );
}
