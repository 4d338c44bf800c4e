// The detail panel of one app: which own identities it may act as (grant, revoke, and per
// granted identity which contacts it sees), creating an identity, removing the app, and in
// developer mode its id and, while it is connected, the peers it talks with (polled every 3 s).
import { useEffect, useRef, useState } from 'react';
import { MdAdd, MdClose, MdPersonOutline } from 'react-icons/md';
import { Id, toHex } from '../../rpc/id.js';
import { formatBytes } from '../../page/format.js';
import { useDeveloperMode } from '../../page/developerMode.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { AdminBadge, OnlineDot } from './appBadges.jsx';
import { ContactVisibilityControl } from './ContactVisibilityControl.jsx';
import { peerLabel, splitIdentities } from './appsModel.js';
import styles from './apps.module.css';

export const PEER_POLL_MS = 3000;
const NO_PEERS = [];

function CreateIdentityForm({ onClose }) {
  const { dashboard } = useStores();
  const [name, setName] = useState('');
  const submit = (event) => {
    event.preventDefault();
    if (name.length < 2) return;
    dashboard.getState().createIdentity(name);
    setName('');
    onClose();
  };
  return (
    <form className={styles.createForm} onSubmit={submit}>
      <input type="text" autoFocus placeholder="Name for the new identity" value={name} data-testid="app-create-name" onChange={(e) => setName(e.target.value)} />
      <button type="submit" className="primary" disabled={name.length < 2} data-testid="app-create-submit">
        Create
      </button>
      <button type="button" onClick={onClose}>
        Cancel
      </button>
    </form>
  );
}

// Names of the peers' hosts under their identities, asked once per host while the panel lives.
function usePeerHostNames(rpc, appHex, peers) {
  const [hostNames, setHostNames] = useState(() => new Map());
  const namesRef = useRef(hostNames);
  namesRef.current = hostNames;

  useEffect(() => {
    if (!peers.length || !rpc) return undefined;
    let current = true;
    (async () => {
      const next = new Map(namesRef.current);
      let added = false;
      for (const peer of peers) {
        if (!peer.ruid || !peer.rhid) continue;
        const rhid = toHex(peer.rhid);
        if (next.has(rhid)) continue;
        const [error, data] = await rpc.vesk('identity.get', [Id.from(peer.ruid)]);
        if (!current) return;
        if (error || !Array.isArray(data?.hosts)) continue;
        const host = data.hosts.find((h) => toHex(h.hostId ?? h.host_id) === rhid);
        if (host?.name) {
          next.set(rhid, host.name);
          added = true;
        }
      }
      if (added && current) setHostNames(next);
    })().catch(() => {});
    return () => {
      current = false;
    };
    // A walk follows the number of peers; the panel's app changes the key of the whole panel.
  }, [peers.length, rpc, appHex]);

  return hostNames;
}

function Peers({ app, appHex }) {
  const { dashboard } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const contacts = useDashboard((s) => s.contacts);
  const peers = useDashboard((s) => s.apps.peers.get(appHex)) ?? NO_PEERS;
  const hostNames = usePeerHostNames(rpc, appHex, peers);

  useEffect(() => {
    const refresh = () => dashboard.getState().apps.refreshPeers(Id.from(app.vsid));
    refresh();
    const timer = setInterval(refresh, PEER_POLL_MS);
    return () => clearInterval(timer);
    // The poll follows the app, not each new list entry for it.
  }, [appHex, dashboard]);

  return (
    <section className={styles.section} data-testid="app-peers">
      <h3 className="section-title">Peers</h3>
      {!peers.length ? (
        <p className={styles.hint}>No connected peers</p>
      ) : (
        <ul className={styles.peerList}>
          {peers.map((peer, i) => (
            <li key={i} className={styles.peerRow}>
              <span className={styles.peerLabel}>{peerLabel(peer, contacts, hostNames)}</span>
              <span className={styles.peerMeta}>
                {peer.transport} · {formatBytes(peer.bytesIn ?? 0)} in / {formatBytes(peer.bytesOut ?? 0)} out
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function AppDetailPanel({ vsid }) {
  const { dashboard, ui } = useStores();
  const appHex = toHex(vsid);
  const app = useDashboard((s) => s.apps.list.find((a) => toHex(a.vsid) === appHex));
  const contacts = useDashboard((s) => s.contacts);
  const devMode = useDeveloperMode();
  const [creating, setCreating] = useState(false);

  if (!app) {
    return (
      <div className={styles.panel} data-testid="app-detail">
        <p className={styles.hint}>This app is no longer registered.</p>
      </div>
    );
  }

  const grant = async (uid) => {
    const { rpc, apps } = dashboard.getState();
    if (!rpc) return;
    const [error] = await rpc.vesk('app.grantIdentity', [app.vsid, uid]);
    if (error) return;
    await apps.setContactSettings(app.vsid, uid, { mode: 'all', contacts: [] });
    await apps.refresh();
  };

  const revoke = async (uid) => {
    const { rpc, apps } = dashboard.getState();
    if (!rpc) return;
    const [error] = await rpc.vesk('app.revokeIdentity', [app.vsid, uid]);
    if (!error) await apps.refresh();
  };

  const remove = async () => {
    const yes = await ui.getState().confirm.show({
      title: 'Remove App',
      message: `Remove "${app.name}" and its permissions? The app can register again on its next connection.`,
      confirmText: 'Remove',
      danger: true,
    });
    if (!yes) return;
    const failure = await dashboard.getState().apps.remove(app.vsid);
    if (failure) ui.getState().toast.error(failure);
    else ui.getState().aside.pop();
  };

  const { granted, ungranted } = splitIdentities(app, contacts);

  return (
    <div className={styles.panel} data-testid="app-detail">
      <header className={styles.panelHeader}>
        <OnlineDot online={app.online} />
        <h2 className={styles.panelName}>{app.name}</h2>
        {app.admin && <AdminBadge name={app.name} />}
        {app.protocol && <span className={styles.protocol}>{app.protocol}</span>}
      </header>

      {app.admin ? (
        <p className={styles.hint}>Admin app — full access to all identities and contacts.</p>
      ) : (
        <>
          <section className={styles.section}>
            <h3 className="section-title">Identities</h3>
            {!granted.length ? (
              <p className={styles.hint}>No identities granted</p>
            ) : (
              <ul className={styles.identityList}>
                {granted.map((entry) => (
                  <li key={toHex(entry.uid)} className={styles.identityItem} data-testid={'granted-' + entry.name}>
                    <div className={styles.identityRow}>
                      <MdPersonOutline aria-hidden className={styles.personIcon} />
                      <span className={styles.identityName}>{entry.name}</span>
                      <ContactVisibilityControl vsid={app.vsid} uid={entry.uid} identityName={entry.name} />
                      <button type="button" className={`icon-button ${styles.revoke}`} title={'Revoke ' + entry.name} aria-label={'Revoke ' + entry.name} onClick={() => revoke(entry.uid)}>
                        <MdClose aria-hidden />
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </section>

          {(ungranted.length > 0 || creating) && (
            <section className={styles.section}>
              <h3 className="section-title">Grant an identity</h3>
              {ungranted.length > 0 && (
                <ul className={styles.identityList}>
                  {ungranted.map((entry) => (
                    <li key={toHex(entry.uid)}>
                      <button type="button" className={styles.grantButton} data-testid={'grant-' + entry.name} onClick={() => grant(entry.uid)}>
                        <MdPersonOutline aria-hidden className={styles.personIcon} />
                        <span className={styles.identityName}>{entry.name}</span>
                        <MdAdd aria-hidden />
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          )}
          {creating ? (
            <CreateIdentityForm onClose={() => setCreating(false)} />
          ) : (
            <button type="button" className={styles.createButton} data-testid="app-create-identity" onClick={() => setCreating(true)}>
              <MdAdd aria-hidden /> Create new identity
            </button>
          )}
        </>
      )}

      {devMode && (
        <section className={styles.section} data-testid="app-id">
          <h3 className="section-title">App id</h3>
          <code className={styles.appId}>{appHex}</code>
        </section>
      )}
      {devMode && app.protocol && <Peers key={appHex} app={app} appHex={appHex} />}

      {!app.admin && (
        <div className={styles.footer}>
          <button type="button" className="danger" data-testid={'app-remove-' + app.name} onClick={remove}>
            Remove app
          </button>
        </div>
      )}
    </div>
  );
}
