// The name of a uid as the inspector shows it: a contact's name, the user's own identity's
// name with " (you)", or the name the core knows for it; else the shortened uid with a copy
// button.
import { useEffect, useState } from 'react';
import { Id, toHex } from '../../rpc/id.js';
import { CopyButton } from '../../json/CopyButton.jsx';
import { useDashboard } from '../../layout/stores.js';
import { middle } from './inspectorModel.js';
import styles from './inspector.module.css';

const HEX64 = /^[0-9a-fA-F]{64}$/;

export function UidName({ uid }) {
  const rpc = useDashboard((s) => s.rpc);
  const identity = useDashboard((s) => s.identity);
  const contacts = useDashboard((s) => s.contacts);
  const [name, setName] = useState(null);

  useEffect(() => {
    let current = true;
    setName(null);
    const contact = contacts.find((c) => toHex(c.uid) === uid && c.name);
    if (contact) {
      setName(contact.name);
    } else if (identity && toHex(identity.uid) === uid && identity.name) {
      setName(identity.name + ' (you)');
    } else if (rpc && HEX64.test(uid ?? '')) {
      rpc
        .vesk('identity.get', [Id.fromHex(uid)])
        .then(([error, data]) => {
          if (current && !error && data?.name) setName(data.name);
        })
        .catch(() => {});
    }
    return () => {
      current = false;
    };
  }, [rpc, uid, identity, contacts]);

  if (name) {
    return (
      <span className={styles.uidName} title={uid} data-testid="uid-name">
        {name}
      </span>
    );
  }
  return (
    <span className={styles.uidShort} data-testid="uid-name">
      <span className="mono">{middle(uid, 8)}</span>
      <CopyButton text={uid ?? ''} />
    </span>
  );
}
