// The ICE tab: the slots of the core's ICE pool and of its uTP socket pool, polled every 3 s
// while the tab is selected; slots that look stuck are marked, and an ICE slot opens a dialog
// with its state as it was when clicked.
import { useEffect, useState } from 'react';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { iceFlagged, iceSlotRows, nameFrom, utpStale } from './networkModel.js';
import { failureText } from '../../page/errorText.js';
import styles from './settings.module.css';

export const ICE_POLL_MS = 3000;

export function IceTab() {
  const { ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const contacts = useDashboard((s) => s.contacts);
  const [iceSlots, setIceSlots] = useState([]);
  const [utpSlots, setUtpSlots] = useState([]);
  const [iceError, setIceError] = useState(null);

  useEffect(() => {
    if (!rpc) return undefined;
    let mounted = true;
    const poll = async () => {
      const [error, data] = await rpc.vesk('ice.list', []);
      if (!mounted) return;
      if (error) {
        setIceError(failureText('read the ICE sessions', error));
        setIceSlots([]);
        return;
      }
      setIceError(null);
      setIceSlots(Array.isArray(data) ? data : []);
      const [utpError, utp] = await rpc.vesk('utp.list', []);
      if (!mounted) return;
      setUtpSlots(!utpError && Array.isArray(utp) ? utp : []);
    };
    poll();
    const timer = setInterval(poll, ICE_POLL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, [rpc]);

  const label = (slot) => `${nameFrom(contacts, slot.luid)} → ${nameFrom(contacts, slot.ruid)}`;

  return (
    <div className={styles.stack} data-testid="ice-view">
      {iceError && (
        <div className={styles.banner} data-testid="ice-error">
          {iceError}
        </div>
      )}

      <section>
        <h3 className={styles.groupHeader}>
          <span className={styles.groupName}>ICE connections</span>
          {iceSlots.length > 0 && <span className={styles.muted}>{iceSlots.length} {iceSlots.length === 1 ? 'slot' : 'slots'}</span>}
        </h3>
        {!iceSlots.length && !iceError ? (
          <p className={styles.emptyLine}>No ICE slots in use.</p>
        ) : (
          iceSlots.length > 0 && (
            <ul className="list">
              {iceSlots.map((slot) => {
                const flagged = iceFlagged(slot);
                const text = label(slot);
                return (
                  <li key={slot.slot} className={`row ${styles.clickable}`} data-testid={'ice-slot-' + slot.slot} role="button" tabIndex={0} onClick={() => ui.getState().modal.open(<IceSlotDetail slot={slot} label={text} />)} onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.click()}>
                    <span className={styles.slotDot} data-status={flagged ? 'bad' : 'ok'} title={flagged ? 'pending close / retrying' : slot.state} />
                    <span className="row-title">{text}</span>
                    <span className={styles.meta}>
                      {flagged && <span className={styles.warn}>⚠ </span>}
                      {slot.initiator ? 'init' : 'resp'} · {slot.state} · {slot.upgradeState}
                    </span>
                    <span className={styles.metaNumber}>{slot.age}s</span>
                  </li>
                );
              })}
            </ul>
          )
        )}
      </section>

      <section>
        <h3 className={styles.groupHeader}>
          <span className={styles.groupName}>uTP sockets</span>
          {utpSlots.length > 0 && <span className={styles.muted}>{utpSlots.length}/32</span>}
        </h3>
        {!utpSlots.length ? (
          <p className={styles.emptyLine}>No uTP slots in use.</p>
        ) : (
          <ul className="list">
            {utpSlots.map((slot) => {
              const stale = utpStale(slot);
              return (
                <li key={slot.slot} className="row" data-testid={'utp-slot-' + slot.slot}>
                  <span className={styles.slotDot} data-status={stale ? 'bad' : 'ok'} title={stale ? 'stale — pool-leak suspect' : slot.state} />
                  <span className="row-title">
                    slot {slot.slot} · {slot.state}
                    {stale && ' — stale'}
                  </span>
                  <span className={styles.meta}>
                    {stale && <span className={styles.warn}>⚠ </span>}
                    {slot.hasIceAgent ? 'agent' : 'no agent'} · {slot.hasLibutp ? 'libutp' : 'no libutp'}
                  </span>
                  <span className={styles.metaTraffic}>
                    ↑{slot.bytesSent} ↓{slot.bytesRecv}
                  </span>
                  <span className={styles.metaNumber}>{slot.age}s</span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}

export function IceSlotDetail({ slot, label }) {
  return (
    <div className={styles.detail} data-testid="ice-slot-detail">
      <h2 className={styles.detailTitle}>
        <span className={styles.bigDot} data-status={slot.pendingClose ? 'bad' : 'ok'} />
        <span>
          ICE slot {slot.slot} — {label}
        </span>
      </h2>
      <dl className={styles.fields}>
        {iceSlotRows(slot).map((group, i) => (
          <div className={styles.fieldGroup} key={i}>
            {group.map(([name, value, tone]) => (
              <div className={styles.field} key={name}>
                <dt>{name}</dt>
                <dd className={tone === 'danger' ? styles.danger : undefined}>{value}</dd>
              </div>
            ))}
          </div>
        ))}
        <div className={styles.fieldGroup}>
          {[
            ['Local uid', slot.luid],
            ['Remote uid', slot.ruid],
          ].map(([name, id]) => (
            <div className={styles.field} key={name}>
              <dt>{name}</dt>
              <dd className={styles.hex}>{toHex(id) ?? '—'}</dd>
            </div>
          ))}
        </div>
      </dl>
    </div>
  );
}
