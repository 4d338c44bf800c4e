// "Who are you?": a local app asks the admin app for an identity to use. The user picks an own
// identity, creates one, or joins one from another device; the app is then granted it and its
// request answered. Cancel answers the app with a refusal. The dialog acts on the request it
// was opened for, and closes before it answers, so that the next request's dialog stays.
import { useEffect, useRef, useState } from 'react';
import { MdArrowBack, MdCheck, MdInfoOutline, MdLink, MdPersonAddAlt, MdPersonOutline } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { accessSummary } from '../../store/adminRequestSlice.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { JoinPanel } from '../onboarding/JoinPanel.jsx';
import { NameHint } from '../onboarding/NameHint.jsx';
import { checkName, limitName, nameNote } from '../../page/names.js';
import { failureText } from '../../page/errorText.js';
import styles from './requestDialogs.module.css';

export const ADMIN_REQUEST_TAG = 'admin-request';

function Option({ icon: Icon, title, line, testId, onClick }) {
  return (
    <button type="button" className={styles.option} data-testid={testId} onClick={onClick}>
      <Icon aria-hidden className={styles.optionIcon} />
      <span className={styles.optionText}>
        <span className={styles.optionTitle}>{title}</span>
        <span className={styles.optionLine}>{line}</span>
      </span>
    </button>
  );
}

function Back({ onClick }) {
  return (
    <button type="button" className={styles.back} onClick={onClick}>
      <MdArrowBack aria-hidden /> Back
    </button>
  );
}

export function AdminRequestDialog({ request }) {
  const { dashboard, ui } = useStores();
  const contacts = useDashboard((s) => s.contacts);
  const joinStatus = useDashboard((s) => s.joinIdentity.status);
  const joinTarget = useDashboard((s) => s.joinIdentity.targetIdentity);
  const [step, setStep] = useState('hub');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const joined = useRef(false);
  const own = contacts.filter((c) => c.privkey);

  // The answer starts first, so that the request counts as being answered when the dialog
  // goes; after a failed grant the request's dialog comes back.
  const close = () => ui.getState().modal.closeTag(ADMIN_REQUEST_TAG);
  const grantAndClose = async (uid) => {
    const granted = dashboard.getState().adminRequest.grant(uid, request);
    close();
    const failure = await granted;
    if (failure) ui.getState().toast.error(failure);
  };

  const cancel = async () => {
    const cancelled = dashboard.getState().adminRequest.cancel(undefined, request);
    close();
    if (step === 'join') dashboard.getState().joinIdentity.cancel();
    await cancelled;
  };

  useEffect(() => {
    if (step !== 'join' || joinStatus !== 'success' || !joinTarget || joined.current) return;
    joined.current = true;
    grantAndClose(joinTarget.ruid).then(() => dashboard.getState().joinIdentity.cancel());
    // grantAndClose reads the store when it runs
  }, [step, joinStatus, joinTarget]);

  if (request.requestType !== 'identity') {
    return (
      <div className={styles.dialog} data-testid="admin-request">
        <p>{'Unknown request type: ' + request.requestType}</p>
        <div className={styles.actions}>
          <button type="button" onClick={cancel}>
            Close
          </button>
        </div>
      </div>
    );
  }

  const pick = async (uid) => {
    if (busy) return;
    setBusy(true);
    await grantAndClose(uid);
  };

  const checked = checkName(name);
  const create = async (event) => {
    event.preventDefault();
    if (!checked.name || busy) return;
    setBusy(true);
    const created = await dashboard.getState().createIdentity(checked.name);
    if (created?.uid) {
      await grantAndClose(created.uid);
      return;
    }
    setBusy(false);
    ui.getState().toast.error(failureText('create the identity', null));
  };

  let body;
  if (step === 'pick') {
    body = (
      <>
        <Back onClick={() => setStep('hub')} />
        <div className={styles.options}>
          {own.map((entry) => (
            <button type="button" key={toHex(entry.uid)} className={styles.pick} data-testid="admin-pick-identity" disabled={busy} onClick={() => pick(entry.uid)}>
              <MdPersonOutline aria-hidden />
              <span className={styles.optionTitle}>{entry.name}</span>
              <MdCheck aria-hidden className={styles.pickCheck} />
            </button>
          ))}
        </div>
      </>
    );
  } else if (step === 'create') {
    body = (
      <>
        <Back onClick={() => setStep('hub')} />
        <form className={styles.createForm} onSubmit={create}>
          <input autoFocus placeholder="Your name" aria-label="Your name" data-testid="admin-create-name" value={name} onChange={(e) => setName(limitName(e.target.value))} />
          <button type="submit" className="primary" data-testid="admin-create-submit" disabled={!checked.name || busy}>
            {busy ? 'Creating…' : 'Create & continue'}
          </button>
        </form>
        <NameHint note={nameNote(name)} />
      </>
    );
  } else if (step === 'join') {
    body = (
      <>
        <Back
          onClick={() => {
            dashboard.getState().joinIdentity.cancel();
            setStep('hub');
          }}
        />
        <JoinPanel />
      </>
    );
  } else {
    body = (
      <div className={styles.options}>
        {own.length > 0 && <Option icon={MdPersonOutline} title="Continue as someone on this device" line="Pick a name you already use here" testId="opt-existing" onClick={() => setStep('pick')} />}
        <Option icon={MdPersonAddAlt} title="I'm new here" line="Pick a name to start" testId="opt-create" onClick={() => setStep('create')} />
        <Option
          icon={MdLink}
          title="I already use this on another device"
          line="No account or password — your other device approves this one"
          testId="opt-join"
          onClick={() => {
            setStep('join');
            dashboard.getState().joinIdentity.start();
          }}
        />
      </div>
    );
  }

  return (
    <div className={styles.dialog} data-testid="admin-request">
      <h2>Who are you?</h2>
      <p className={styles.accessLine}>
        <MdInfoOutline aria-hidden /> <span><b>{request.appName}</b> {accessSummary(request.access).summary}.</span>
      </p>
      {body}
      <div className={styles.actions}>
        <button type="button" onClick={cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
