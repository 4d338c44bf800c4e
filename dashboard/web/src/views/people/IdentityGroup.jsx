// One own identity in the people view: its card (name, devices with their status dots,
// contact count, published and join-window badges, menu), the add buttons, its pending
// requests and its contact list.
import { useEffect, useRef, useState } from 'react';
import {
  MdCheckCircle,
  MdDevices,
  MdExpandLess,
  MdExpandMore,
  MdLink,
  MdMoreVert,
  MdPeopleOutline,
  MdPersonOutline,
  MdPersonRemove,
  MdPublic,
  MdGroupAdd,
  MdEdit,
  MdDeleteOutline,
  MdLinkOff,
} from 'react-icons/md';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { limitName } from '../../page/names.js';
import { contactsOf, counted, filterContacts } from './contactEntries.js';
import { hostIdHex, hostStatus, hostTooltip } from './hostStatus.js';
import styles from './people.module.css';

export const FILTER_FROM = 11;

function HostDots({ hosts, hostState }) {
  return (
    <span className={styles.hostDots}>
      {hosts.map((host, i) => {
        const status = hostStatus(hostIdHex(host), hostState);
        return <span key={hostIdHex(host) ?? i} className={`${styles.hostDot} ${styles['hostDot_' + status]}`} title={hostTooltip(host, status)} data-status={status} />;
      })}
    </span>
  );
}

function RenameField({ name, onCommit, onCancel }) {
  const [text, setText] = useState(name ?? '');
  const done = useRef(false);
  const input = useRef(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const commit = () => {
    if (done.current) return;
    done.current = true;
    onCommit(text);
  };
  return (
    <input
      ref={input}
      className={styles.renameInput}
      data-testid="identity-rename-input"
      value={text}
      onChange={(e) => setText(limitName(e.target.value))}
      onClick={(e) => e.stopPropagation()}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') {
          done.current = true;
          onCancel();
        }
      }}
    />
  );
}

function RequestItem({ request, actions }) {
  const join = request.kind === 'join';
  const Icon = join ? MdDevices : MdPersonOutline;
  return (
    <li className={styles.requestItem} data-testid="pending-request">
      <Icon aria-hidden className={styles.requestIcon} />
      <div className={styles.requestText}>
        <div className={styles.requestName}>{join ? request.device || 'A device' : request.name}</div>
        <div className={styles.requestSub}>{join ? `Wants to sign in · check code ${request.fingerprint ?? '?'}` : 'Contact request'}</div>
      </div>
      <button type="button" className="primary" {...actionAttributes('contact.acceptRequest')} onClick={() => actions.accept(request)}>
        Accept
      </button>
      <button type="button" {...actionAttributes('contact.declineRequest')} onClick={() => actions.decline(request)}>
        Decline
      </button>
    </li>
  );
}

function ContactRow({ entry, devMode, actions }) {
  return (
    <li
      className={devMode ? `${styles.contactRow} ${styles.clickable}` : styles.contactRow}
      {...actionAttributes('contact.view')}
      onClick={devMode ? () => actions.openContact(entry) : undefined}
    >
      <span className={entry.isOnline ? `${styles.contactDot} ${styles.online}` : styles.contactDot} data-online={entry.isOnline ? 'true' : 'false'} />
      <span className={styles.contactName}>{entry.displayName}</span>
      <button
        type="button"
        className={styles.rowButton}
        title={'Introduce ' + entry.displayName}
        aria-label={'Introduce ' + entry.displayName}
        onClick={(e) => {
          e.stopPropagation();
          actions.introduce(entry);
        }}
      >
        <MdGroupAdd aria-hidden />
      </button>
      <button
        type="button"
        className={`${styles.rowButton} ${styles.rowDanger}`}
        {...actionAttributes('contact.remove')}
        title={'Remove ' + entry.displayName}
        onClick={(e) => {
          e.stopPropagation();
          actions.removeContact(entry);
        }}
      >
        <MdPersonRemove aria-hidden />
      </button>
    </li>
  );
}

export function IdentityGroup({ row, groupRef, contacts, contactSet, requests, hostState, published, joinOpen, joinCode, countdown, focused, expanded, filter, menuOpen, devMode, actions }) {
  const [renaming, setRenaming] = useState(false);
  const hosts = Array.isArray(row.hosts) ? row.hosts : [];
  const own = contactsOf(contacts, contactSet);
  const shown = filterContacts(own, filter);
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn();
  };
  const menuItem = (label, fn, extra = {}) => (
    <button
      type="button"
      role="menuitem"
      {...extra}
      onClick={(e) => {
        e.stopPropagation();
        actions.closeMenu();
        fn();
      }}
    >
      {label}
    </button>
  );

  let joinTitle = 'Join window open';
  if (countdown?.text) joinTitle += ' — closes in ' + countdown.text;
  joinTitle += '. Click to show the code.';

  const cardClass = [styles.identityCard, focused && styles.focused, devMode && styles.clickable].filter(Boolean).join(' ');

  return (
    <section className={styles.group} ref={groupRef}>
      <div className={cardClass} data-testid={'identity-card-' + row.hash.slice(0, 8)} onClick={devMode && !renaming ? () => actions.openEditor(row) : undefined}>
        <span className={styles.cardAvatar} aria-hidden>
          {(row.name || '?').trim().charAt(0).toUpperCase() || '?'}
        </span>
        <div className={styles.cardMain}>
          <div className={styles.cardName}>
            {renaming ? (
              <RenameField
                name={row.name}
                onCancel={() => setRenaming(false)}
                onCommit={(text) => {
                  setRenaming(false);
                  actions.rename(row, text);
                }}
              />
            ) : (
              <span className={styles.nameText}>{row.name}</span>
            )}
            <MdCheckCircle className={styles.verified} title="Vesk identity available" aria-label="Vesk identity available" />
          </div>
          <div className={styles.cardMeta}>
            <MdDevices aria-hidden />
            <span>{counted(hosts.length, 'device')}</span>
            <HostDots hosts={hosts} hostState={hostState} />
            {own.length > 0 && (
              <>
                <MdPeopleOutline aria-hidden className={styles.metaGap} />
                <span>{counted(own.length, 'contact')}</span>
              </>
            )}
          </div>
        </div>
        <div className={styles.badges} onClick={(e) => e.stopPropagation()}>
          {published && (
            <span className={styles.publishedBadge} title="Published to global directory" data-testid="published-badge">
              <MdPublic aria-label="Published to global directory" />
            </span>
          )}
          {joinOpen && (
            <button type="button" className={styles.joinBadge} data-testid="join-window-badge" title={joinTitle} onClick={stop(() => actions.openJoinWindow(row))}>
              <MdLink aria-hidden />
              <span className={styles.joinBadgeCode}>{joinCode}</span>
            </button>
          )}
        </div>
        <div className={styles.kebabWrap} onClick={(e) => e.stopPropagation()}>
          <button type="button" className={styles.iconButton} title="More actions" aria-haspopup="menu" aria-expanded={menuOpen} data-testid="identity-menu" onClick={() => actions.toggleMenu(row.hash)}>
            <MdMoreVert aria-hidden />
          </button>
          {menuOpen && (
            <div className={styles.menu} role="menu">
              {published
                ? menuItem(
                    <>
                      <MdPublic aria-hidden /> Unpublish from directory
                    </>,
                    () => actions.unpublish(row),
                    { 'data-testid': 'identity-unpublish' },
                  )
                : menuItem(
                    <>
                      <MdPublic aria-hidden /> Publish to directory
                    </>,
                    () => actions.publish(row),
                    { 'data-testid': 'identity-publish' },
                  )}
              {joinOpen &&
                menuItem(
                  <>
                    <MdLinkOff aria-hidden /> Close join window
                  </>,
                  () => actions.closeJoinWindow(row),
                  { 'data-testid': 'identity-close-join' },
                )}
              {menuItem(
                <>
                  <MdEdit aria-hidden /> Rename
                </>,
                () => setRenaming(true),
                { 'data-testid': 'identity-rename' },
              )}
              {menuItem(
                <>
                  <MdDeleteOutline aria-hidden /> Delete identity
                </>,
                () => actions.deleteIdentity(row),
                { 'data-testid': 'identity-delete', className: styles.menuDanger },
              )}
            </div>
          )}
        </div>
        {devMode && (
          <span className={styles.chevron} aria-hidden>
            ›
          </span>
        )}
      </div>

      <div className={styles.cardActions}>
        <button type="button" data-testid="card-add-device" onClick={() => actions.openJoinWindow(row)}>
          Add device
        </button>
        <button type="button" data-testid="card-add-contact" onClick={() => actions.openAddContact(row)}>
          Add contact
        </button>
      </div>

      {requests.length > 0 && (
        <div className={styles.block}>
          <div className={styles.blockHeader}>{`${requests.length} pending ${requests.length === 1 ? 'request' : 'requests'}`}</div>
          <ul className={styles.requestList}>
            {requests.map((r) => (
              <RequestItem key={r.hash ? String(r.hash) : r.ruid + r.kind} request={r} actions={actions} />
            ))}
          </ul>
        </div>
      )}

      {own.length > 0 && (
        <div className={styles.block}>
          <button type="button" className={styles.contactsToggle} data-testid="contacts-toggle" aria-expanded={expanded} onClick={() => actions.toggleContacts(row.hash)}>
            <MdPeopleOutline aria-hidden />
            <span>{counted(own.length, 'contact')}</span>
            {expanded ? <MdExpandLess aria-hidden /> : <MdExpandMore aria-hidden />}
          </button>
          {expanded && (
            <>
              {own.length >= FILTER_FROM && (
                <input className={styles.filter} placeholder="Filter contacts..." data-testid="contacts-filter" value={filter} onChange={(e) => actions.setFilter(row.hash, e.target.value)} />
              )}
              {shown.length > 0 && (
                <ul className={styles.contactList}>
                  {shown.map((entry) => (
                    <ContactRow key={entry.identity} entry={entry} devMode={devMode} actions={actions} />
                  ))}
                </ul>
              )}
              {filter && shown.length === 0 && <p className={styles.muted}>No matches</p>}
            </>
          )}
        </div>
      )}
    </section>
  );
}
