// The apps view: the local apps the core knows, online or not, admin or not, with the
// identities each may use; a row opens the app's detail panel in the side column.
import { useEffect } from 'react';
import { MdApps } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { AppDetailPanel } from './AppDetailPanel.jsx';
import { AdminBadge, OnlineDot } from './appBadges.jsx';
import { grantedNames } from './appsModel.js';
import styles from './apps.module.css';

export function AppsView() {
  const { ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const list = useDashboard((s) => s.apps.list);
  const refresh = useDashboard((s) => s.apps.refresh);
  const contacts = useDashboard((s) => s.contacts);

  useEffect(() => {
    refresh();
  }, [rpc, refresh]);

  return (
    <div className="view" data-testid="apps-view">
      <header className="view-header">
        <h1>Apps</h1>
        <p className="view-lead">
          Manage which applications can access vesk-core and which identities they can use. Admin apps have full access; non-admin apps only see explicitly granted identities.
        </p>
      </header>
      <section className="view-section">
        {!list.length ? (
          <div className="empty-state" data-testid="apps-list">
            <MdApps aria-hidden />
            <div className="empty-title" data-testid="apps-empty">
              No apps registered
            </div>
            <div className="empty-text">When an app on this device connects to Vesk, it appears here.</div>
          </div>
        ) : (
          <ul className="list" data-testid="apps-list">
            {list.map((app) => (
              <li key={toHex(app.vsid)} className={`row ${styles.appRow}`} data-testid={'app-row-' + app.name} role="button" tabIndex={0} onClick={() => ui.getState().aside.push(<AppDetailPanel key={toHex(app.vsid)} vsid={app.vsid} />)} onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.click()}>
                <OnlineDot online={app.online} />
                <span className={styles.appName}>{app.name}</span>
                {app.admin && <AdminBadge name={app.name} />}
                <span className={styles.appMeta}>
                  {app.protocol && <span className={styles.protocol}>{app.protocol}</span>}
                  {!app.admin && <span className={styles.granted}>{grantedNames(app, contacts)}</span>}
                </span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
