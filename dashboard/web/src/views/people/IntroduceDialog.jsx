// "Introduce …": asks for an introduction of one contact to another, with a reason.
import { useState } from 'react';
import { MdCheck } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { AGAIN_TEXT } from '../../page/errorText.js';
import styles from './dialogs.module.css';

export function IntroduceDialog({ contact }) {
  const { dashboard, ui } = useStores();
  const storeContacts = useDashboard((s) => s.contacts);
  const [chosen, setChosen] = useState(null);
  const [reason, setReason] = useState('');
  const [sending, setSending] = useState(false);
  const contactHex = toHex(contact.uid);
  const others = storeContacts.filter((c) => !c.privkey && c.uid && toHex(c.uid) !== contactHex);
  const name = contact.name || 'Unknown';

  const send = async () => {
    setSending(true);
    const reply = await dashboard.getState().introduction.create(contact.uid, chosen, reason.trim());
    setSending(false);
    if (reply) {
      ui.getState().toast.success('Introduction sent');
      ui.getState().modal.pop();
    } else {
      ui.getState().toast.error(`Could not introduce ${name}. ${AGAIN_TEXT}`);
    }
  };

  return (
    <div className={styles.dialog} data-testid="introduce">
      <h2>{'Introduce ' + name}</h2>
      <p className={styles.lead}>
        Choose someone to introduce to {name}. Both parties will need to accept before contact details are exchanged.
      </p>
      <div className={styles.field}>
        <span className={styles.label}>Introducing:</span> <b>{name}</b>
      </div>
      <div className={styles.field}>
        <span className={styles.label}>To:</span>
        {others.length === 0 ? (
          <p className={styles.muted}>No other contacts available.</p>
        ) : (
          <div className={styles.choices}>
            {others.map((c) => {
              const picked = chosen && toHex(chosen) === toHex(c.uid);
              return (
                <button type="button" key={toHex(c.uid)} className={picked ? `${styles.choice} ${styles.chosen}` : styles.choice} aria-pressed={Boolean(picked)} onClick={() => setChosen(c.uid)}>
                  <span>{c.name || 'Unknown'}</span>
                  {picked && <MdCheck aria-hidden />}
                </button>
              );
            })}
          </div>
        )}
      </div>
      <label className={styles.field}>
        <span className={styles.label}>Reason:</span>
        <textarea rows={2} className={styles.textarea} placeholder="Why should they connect?" value={reason} onChange={(e) => setReason(e.target.value)} />
      </label>
      <div className={styles.actions}>
        <button type="button" onClick={() => ui.getState().modal.pop()}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={!chosen || !reason.trim() || sending} onClick={send}>
          {sending ? 'Sending...' : 'Send Introduction'}
        </button>
      </div>
    </div>
  );
}
