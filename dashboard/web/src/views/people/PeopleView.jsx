// The people view as far as this stage of the front end goes: the user's own identities with
// their devices, and the contacts with their online state. The full view (requests, invite,
// join window, directory) builds on this.
import { MdDevices, MdPersonOutline } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard } from '../../layout/stores.js';

function hostsOf(entry) {
  return Array.isArray(entry.hosts) ? entry.hosts : [];
}

function Initial({ name }) {
  return <span className="avatar" aria-hidden>{(name || '?').trim().charAt(0).toUpperCase() || '?'}</span>;
}

function IdentityCard({ entry }) {
  const hosts = hostsOf(entry);
  const hex = toHex(entry.uid) ?? '';
  return (
    <article className="card identity-card" data-testid="identity-card">
      <Initial name={entry.name} />
      <div className="card-body">
        <div className="card-title">{entry.name || hex.slice(0, 8) + '…'}</div>
        <div className="card-sub mono">{hex.slice(0, 8) + '…'}</div>
      </div>
      <div className="card-meta" title="Devices">
        <MdDevices aria-hidden />
        <span>{hosts.length === 1 ? '1 device' : hosts.length + ' devices'}</span>
      </div>
    </article>
  );
}

function ContactRow({ entry, online }) {
  const hex = toHex(entry.uid) ?? '';
  return (
    <li className="row" data-testid="contact-row">
      <Initial name={entry.name} />
      <span className="row-title">{entry.name || hex.slice(0, 8) + '…'}</span>
      <span className={online ? 'status-dot online' : 'status-dot'} title={online ? 'Online' : 'Offline'} />
      <span className="row-sub">{online ? 'Online' : 'Offline'}</span>
    </li>
  );
}

export function PeopleView() {
  const contacts = useDashboard((s) => s.contacts);
  const onlineStatus = useDashboard((s) => s.onlineStatus);
  const own = contacts.filter((c) => c.privkey);
  const others = contacts.filter((c) => !c.privkey);

  return (
    <div className="view" data-testid="people-view">
      <header className="view-header">
        <h1>People</h1>
        <p className="view-lead">Your identities and the people you are connected with.</p>
      </header>

      <section className="view-section">
        <h2 className="section-title">Your identities</h2>
        <div className="card-grid">
          {own.map((entry) => (
            <IdentityCard key={toHex(entry.uid)} entry={entry} />
          ))}
        </div>
      </section>

      <section className="view-section">
        <h2 className="section-title">Contacts</h2>
        {others.length ? (
          <ul className="list">
            {others.map((entry) => (
              <ContactRow key={toHex(entry.uid)} entry={entry} online={onlineStatus.get(toHex(entry.uid)) === true} />
            ))}
          </ul>
        ) : (
          <div className="empty-state" data-testid="contacts-empty">
            <MdPersonOutline aria-hidden />
            <div className="empty-title">No contacts yet</div>
            <div className="empty-text">People you connect with appear here, with their online state.</div>
          </div>
        )}
      </section>
    </div>
  );
}
