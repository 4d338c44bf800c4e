// The Connections tab: the core's node connections grouped by own identity, refreshed every
// 3 s while the tab is selected, with host names looked up when the number of connections
// changes; a row opens the connection's detail dialog, which can close the connection.
import { useEffect, useState } from 'react';
import { MdLinkOff } from 'react-icons/md';
import { Id, toHex } from '../../rpc/id.js';
import { formatDuration } from '../../page/format.js';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { groupConnections, hostIdOf, hostName, nameFrom, rowMeta, trafficShort, connectionRows } from './networkModel.js';
import styles from './settings.module.css';

export const CONNECTION_POLL_MS = 3000;

const NO_HOSTS = new Map();

// Looks up the names of the hosts of every identity that has a connection.
async function walkHostNames(rpc, list, setThisHost, setHostsByUid) {
  const uids = new Set();
  for (const c of list) {
    if (c.ruid) uids.add(toHex(c.ruid));
    if (c.luid) uids.add(toHex(c.luid));
  }
  const [hostError, host] = await rpc.vesk('host.get', []);
  if (!hostError && host?.hid) setThisHost({ id: toHex(host.hid), name: host.name ?? null });
  const next = new Map();
  for (const hex of uids) {
    try {
      const [error, data] = await rpc.vesk('identity.get', [Id.fromHex(hex)]);
      if (error || !Array.isArray(data?.hosts)) continue;
      next.set(hex, data.hosts.map((h) => ({ id: hostIdOf(h), name: h.name ?? null })));
    } catch {
      // this identity's hosts stay unnamed
    }
  }
  setHostsByUid(next);
}

export function ConnectionsTab() {
  const { dashboard, ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const list = useDashboard((s) => s.connections.list);
  const contacts = useDashboard((s) => s.contacts);
  const [hostsByUid, setHostsByUid] = useState(NO_HOSTS);
  const [thisHost, setThisHost] = useState({ id: null, name: null });

  useEffect(() => {
    const refresh = () => dashboard.getState().connections.refresh();
    refresh();
    const timer = setInterval(refresh, CONNECTION_POLL_MS);
    return () => clearInterval(timer);
  }, [dashboard]);

  useEffect(() => {
    if (!list.length || !rpc) return;
    walkHostNames(rpc, list, setThisHost, setHostsByUid).catch(() => {});
    // The walk follows the number of connections, not each poll's new list.
  }, [list.length, rpc]);

  const names = { hostsByUid, thisHostId: thisHost.id, thisHostName: thisHost.name };

  if (!list.length) {
    return (
      <div className="empty-state" data-testid="connections-list">
        <MdLinkOff aria-hidden />
        <div className="empty-title">No active connections</div>
        <div className="empty-text">Connections to your contacts' devices appear here while they are open.</div>
      </div>
    );
  }

  return (
    <div className={styles.stack} data-testid="connections-list">
      {groupConnections(list).map(({ luid, connections }) => {
        const localName = nameFrom(contacts, luid);
        const onHost = thisHost.id ? hostName(names, luid, thisHost.id) : undefined;
        const localLabel = onHost ? `${localName} (${onHost})` : localName;
        return (
          <section key={luid} className={styles.group} data-testid={'connection-group-' + luid.slice(0, 8)}>
            <h3 className={styles.groupHeader}>
              <span className={styles.groupName}>{localName}</span>
              {onHost && <span className={styles.muted}>on {onHost}</span>}
            </h3>
            <ul className="list">
              {connections.map((c) => {
                const remoteName = contacts.find((e) => toHex(e.uid) === toHex(c.ruid))?.name || 'Unknown';
                const remoteHost = hostName(names, toHex(c.ruid), toHex(c.rhid));
                const remoteLabel = remoteHost ? `${remoteName} (${remoteHost})` : remoteName;
                return (
                  <li key={c.cid} className={`row ${styles.clickable}`} data-testid={'connection-' + remoteName} role="button" tabIndex={0} onClick={() => ui.getState().modal.open(<ConnectionDetail cid={c.cid} remoteLabel={remoteLabel} localLabel={localLabel} />)} onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.click()}>
                    <span className="status-dot online" title="Connected" />
                    <span className="row-title">{remoteLabel}</span>
                    <span className={styles.meta}>{rowMeta(c)}</span>
                    <span className={styles.metaNumber}>{formatDuration(c.age ?? 0)}</span>
                    <span className={styles.metaTraffic}>{trafficShort(c)}</span>
                  </li>
                );
              })}
            </ul>
          </section>
        );
      })}
    </div>
  );
}

export function ConnectionDetail({ cid, remoteLabel, localLabel }) {
  const { dashboard, ui } = useStores();
  const entry = useDashboard((s) => s.connections.list.find((c) => c.cid === cid));

  const disconnect = async () => {
    const { rpc } = dashboard.getState();
    if (!rpc) return;
    const [error] = await rpc.request('connection.disconnect', [cid]);
    if (error) {
      console.error('Failed to disconnect:', error);
      return;
    }
    dashboard.getState().connections.refresh();
    ui.getState().modal.pop();
  };

  return (
    <div className={styles.detail} data-testid="connection-detail">
      <h2 className={styles.detailTitle}>
        <span className={styles.bigDot} data-status={entry ? 'ok' : 'gone'} />
        <span>{remoteLabel}</span>
      </h2>
      {!entry ? (
        <p className={styles.closed}>This connection has closed.</p>
      ) : (
        <>
          <dl className={styles.fields}>
            {connectionRows(entry, localLabel).map((group, i) => (
              <div className={styles.fieldGroup} key={i}>
                {group.map(([label, value]) => (
                  <div className={styles.field} key={label}>
                    <dt>{label}</dt>
                    <dd>{value}</dd>
                  </div>
                ))}
              </div>
            ))}
            <div className={styles.fieldGroup}>
              {[
                ['Local uid', entry.luid],
                ['Remote uid', entry.ruid],
                ['Remote host', entry.rhid],
              ]
                .filter(([, id]) => id)
                .map(([label, id]) => (
                  <div className={styles.field} key={label}>
                    <dt>{label}</dt>
                    <dd className={styles.hex}>{toHex(id)}</dd>
                  </div>
                ))}
            </div>
          </dl>
          <div className="dialog-actions">
            <button type="button" className="danger" {...actionAttributes('settings.disconnect')} onClick={disconnect}>
              Disconnect
            </button>
          </div>
        </>
      )}
    </div>
  );
}
