// Introductions offered to the user, each to accept or decline; the section starts open.
import { useState } from 'react';
import { MdExpandLess, MdExpandMore, MdPeopleOutline } from 'react-icons/md';
import { Id } from '../../rpc/id.js';
import { useStores } from '../../layout/stores.js';
import styles from './people.module.css';

export function IntroductionsSection({ introductions }) {
  const { dashboard } = useStores();
  const [open, setOpen] = useState(true);
  const answer = (intro, accept) => {
    const slice = dashboard.getState().introduction;
    const id = Id.fromHex(String(intro.hash));
    return accept ? slice.accept(id) : slice.decline(id);
  };
  return (
    <section className={styles.introductions} data-testid="introductions">
      <button type="button" className={styles.contactsToggle} aria-expanded={open} onClick={() => setOpen(!open)}>
        <MdPeopleOutline aria-hidden />
        <span>Introductions</span>
        <span className={styles.countBadge}>{introductions.length}</span>
        {open ? <MdExpandLess aria-hidden /> : <MdExpandMore aria-hidden />}
      </button>
      {open && (
        <ul className={styles.requestList}>
          {introductions.map((intro) => (
            <li key={String(intro.hash)} className={styles.requestItem}>
              <MdPeopleOutline aria-hidden className={styles.requestIcon} />
              <div className={styles.requestText}>
                <div className={styles.requestName}>{'Meet ' + intro.aboutName}</div>
                <div className={styles.requestSub}>{intro.reason}</div>
              </div>
              <button type="button" className="primary" onClick={() => answer(intro, true)}>
                Accept
              </button>
              <button type="button" onClick={() => answer(intro, false)}>
                Decline
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
