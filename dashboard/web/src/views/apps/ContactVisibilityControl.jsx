// Which contacts of one granted identity an app may see: none, all, only chosen ones or all but
// chosen ones, with a picker of the identity's contacts for the last two. It shows its own copy
// of the settings and saves each change at once.
import { useEffect, useState } from 'react';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { MODES, NO_SETTINGS, toggleContact } from './appsModel.js';
import styles from './apps.module.css';

export function ContactVisibilityControl({ vsid, uid, identityName }) {
  const { dashboard } = useStores();
  const contactMap = useDashboard((s) => s.contactMap);
  const [settings, setSettings] = useState(null);
  const [loading, setLoading] = useState(true);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [contactList, setContactList] = useState([]);

  useEffect(() => {
    let current = true;
    const { apps, rpc } = dashboard.getState();
    apps.getContactSettings(vsid, uid).then((result) => {
      if (!current) return;
      setSettings(result ?? NO_SETTINGS);
      setLoading(false);
    });
    rpc
      ?.vesk('identity.get', [uid])
      .then(([error, data]) => {
        if (current && !error && Array.isArray(data?.contacts)) setContactList(data.contacts);
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [vsid, uid, dashboard]);

  if (loading) return <span className={styles.hint}>…</span>;

  const save = (next) => {
    setSettings(next);
    dashboard.getState().apps.setContactSettings(vsid, uid, next);
  };
  const mode = settings?.mode ?? 'none';
  const chosen = settings?.contacts ?? [];
  const picking = mode === 'allow' || mode === 'deny';

  return (
    <div className={styles.visibility}>
      <select className={styles.modeSelect} value={mode} title={'Contact visibility for ' + identityName} data-testid={'visibility-' + identityName} onClick={(e) => e.stopPropagation()} onChange={(e) => save({ mode: e.target.value, contacts: chosen })}>
        {MODES.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      {picking && (
        <button type="button" className={styles.countButton} title="Select contacts" data-testid={'pick-' + identityName} onClick={() => setPickerOpen(!pickerOpen)}>
          ({chosen.length})
        </button>
      )}
      {picking && pickerOpen && (
        <div className={styles.picker} data-testid={'picker-' + identityName}>
          {!contactList.length ? (
            <p className={styles.hint}>No contacts</p>
          ) : (
            contactList.map((contact) => {
              const hex = toHex(contact);
              return (
                <label key={hex} className={styles.pickRow}>
                  <input type="checkbox" checked={chosen.some((c) => toHex(c) === hex)} onChange={() => save(toggleContact(settings, contact))} />
                  <span>{contactMap.get(hex)?.name || 'Unknown'}</span>
                </label>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
