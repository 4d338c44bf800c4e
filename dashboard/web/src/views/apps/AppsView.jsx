// The apps view as far as this stage goes: the local apps the core knows, online or not.
// Grants, contact visibility and removal build on this.
import { useEffect } from 'react';
import { MdApps, MdShield } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard } from '../../layout/stores.js';

export function AppsView() {
  const apps = useDashboard((s) => s.apps);
  useEffect(() => {
    apps.refresh();
  }, [apps.refresh]);

  return (
    <div className="view" data-testid="apps-view">
      <header className="view-header">
        <h1>Apps</h1>
        <p className="view-lead">Local apps that use Vesk on this device, and what they may do.</p>
      </header>
      <section className="view-section">
        {apps.list.length ? (
          <ul className="list">
            {apps.list.map((app) => (
              <li className="row" key={toHex(app.vsid)} data-testid="app-row">
                <span className="avatar square" aria-hidden>
                  <MdApps />
                </span>
                <span className="row-title">{app.name || toHex(app.vsid).slice(0, 8) + '…'}</span>
                {app.admin && (
                  <span className="badge" title="Admin">
                    <MdShield aria-hidden /> Admin
                  </span>
                )}
                <span className={app.online ? 'status-dot online' : 'status-dot'} />
                <span className="row-sub">{app.online ? 'Online' : 'Offline'}</span>
              </li>
            ))}
          </ul>
        ) : (
          <div className="empty-state" data-testid="apps-empty">
            <MdApps aria-hidden />
            <div className="empty-title">No apps yet</div>
            <div className="empty-text">When an app on this device connects to Vesk, it appears here.</div>
          </div>
        )}
      </section>
    </div>
  );
}
