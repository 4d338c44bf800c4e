// The people view, the front end's home: one card per own identity with its devices, pending
// requests, contacts, directory state and open join window; the page's banners (join window
// locked, a local app's admin focus); the toolbar with its menu. It loads the identity rows
// itself (the dashboard's identity documents, marked by the core's own identities) and sends
// every other change through the store's actions.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { MdLogin, MdMoreVert, MdPersonAddAlt, MdPersonOutline, MdRefresh } from 'react-icons/md';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { Id, toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDeveloperMode } from '../../page/developerMode.js';
import { failureText } from '../../page/errorText.js';
import { checkName } from '../../page/names.js';
import { useJoinWindowCountdown } from '../../store/joinWindowCountdown.js';
import { useDirectoryAccess } from '../../store/directoryAccess.js';
import { contactEntries } from './contactEntries.js';
import { IdentityGroup } from './IdentityGroup.jsx';
import { AdminFocusBanner } from './AdminFocusBanner.jsx';
import { CreateIdentityForm } from './CreateIdentityForm.jsx';
import { IntroductionsSection } from './IntroductionsSection.jsx';
import { JoinCodeDialog } from './JoinCodeDialog.jsx';
import { AddContactDialog } from './AddContactDialog.jsx';
import { IntroduceDialog } from './IntroduceDialog.jsx';
import { IdentityEditor } from './IdentityEditor.jsx';
import { ContactPanel } from './ContactPanel.jsx';
import { JoinDeviceDialog } from '../onboarding/JoinDeviceDialog.jsx';
import styles from './people.module.css';

export const LOCKED_TEXT =
  "The join window was closed after repeated wrong codes — someone may have tried to join with a guessed code. Open a new window when you're ready; it gets a fresh code.";
const SCROLL_DELAY_MS = 50;

const idOf = (hash) => Id.fromHex(hash);

export function PeopleView({ embedded = false, onComplete }) {
  const { dashboard, ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const storeContacts = useDashboard((s) => s.contacts);
  const onlineStatus = useDashboard((s) => s.onlineStatus);
  const connectedHosts = useDashboard((s) => s.connectedHosts);
  const peerHosts = useDashboard((s) => s.peerHosts);
  const localHid = useDashboard((s) => s.localHid);
  const requests = useDashboard((s) => s.contactRequest.list);
  const joinMode = useDashboard((s) => s.joinMode);
  const introductions = useDashboard((s) => s.introduction.requests);
  const focus = useDashboard((s) => s.adminRequest.focus);
  const countdown = useJoinWindowCountdown(dashboard);
  const directory = useDirectoryAccess(dashboard);
  const devMode = useDeveloperMode();

  const [rows, setRows] = useState([]);
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [error, setError] = useState(null);
  const [contactSets, setContactSets] = useState(() => new Map());
  const [published, setPublished] = useState(() => new Map());
  const [expanded, setExpanded] = useState(() => new Set());
  const [filters, setFilters] = useState({});
  const [menu, setMenu] = useState(null);
  const [creating, setCreating] = useState(false);
  const actedFocus = useRef(null);
  const groups = useRef(new Map());

  const reloadIdentities = useCallback(async () => {
    const link = dashboard.getState().rpc;
    if (!link) return;
    setLoading(true);
    try {
      const [listError, data] = await link.request('identity.list', []);
      if (listError) {
        setError(failureText('load your identities', listError));
        return;
      }
      const [coreError, core] = await link.vesk('identity.list', []);
      const own = new Set();
      if (!coreError && Array.isArray(core)) for (const entry of core) if (entry?.privkey && entry.uid) own.add(toHex(entry.uid));
      const marked = (Array.isArray(data) ? data : []).map((row) => ({ ...row, hasVeskIdentity: own.has(row.hash) }));
      setRows(marked);
      const sets = new Map();
      for (const row of marked) {
        if (!row.hasVeskIdentity) continue;
        try {
          const [contactsError, list] = await link.vesk('identity.contact.list', [idOf(row.hash)]);
          if (!contactsError && Array.isArray(list)) sets.set(row.hash, new Set(list.filter((c) => c?.uid).map((c) => toHex(c.uid))));
        } catch {
          // this identity shows no contacts
        }
      }
      setContactSets(sets);
    } catch (failure) {
      setError(failureText('load your identities', failure));
    } finally {
      setLoading(false);
      setLoadedOnce(true);
    }
  }, [dashboard]);

  useEffect(() => {
    reloadIdentities();
  }, [rpc, storeContacts, reloadIdentities]);

  useEffect(() => {
    dashboard.getState().contactRequest.refresh().catch(() => {});
  }, [rpc, dashboard]);

  // Whether the directory knows each own identity: asked again whenever the rows change.
  useEffect(() => {
    const marked = rows.filter((row) => row.hasVeskIdentity);
    if (!rpc || !marked.length) return undefined;
    let current = true;
    (async () => {
      const flags = new Map();
      for (const row of marked) {
        try {
          const [findError, found] = await rpc.request('directory.find', [idOf(row.hash)]);
          flags.set(row.hash, !findError && Array.isArray(found) && found.length > 0);
        } catch {
          flags.set(row.hash, false);
        }
      }
      if (current) setPublished(flags);
    })();
    return () => {
      current = false;
    };
  }, [rows, rpc]);

  useEffect(() => {
    if (!menu) return undefined;
    const onPress = (event) => {
      if (!event.target.closest?.('.' + styles.kebabWrap)) setMenu(null);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [menu]);

  const marked = useMemo(() => rows.filter((row) => row.hasVeskIdentity), [rows]);
  // Own identities the core holds whose document has not reached this device yet: one it
  // just joined, brought over by document sync from the user's other device.
  const arriving = useMemo(() => {
    if (!loadedOnce) return [];
    const { isTemporary } = dashboard.getState().joinIdentity;
    const documented = new Set(rows.map((row) => row.hash));
    return storeContacts.filter((entry) => entry?.privkey && entry.uid && !documented.has(toHex(entry.uid)) && !isTemporary(entry.uid));
  }, [storeContacts, rows, loadedOnce, dashboard]);
  // While one is on its way, each document that arrives may be it.
  const documentChanges = useDashboard((s) => s.document.lastUpdate);
  const seenChanges = useRef(documentChanges);
  const waitingForDocuments = arriving.length > 0;
  useEffect(() => {
    if (documentChanges === seenChanges.current) return;
    seenChanges.current = documentChanges;
    if (waitingForDocuments) reloadIdentities();
  }, [documentChanges, waitingForDocuments, reloadIdentities]);
  const sortedContacts = useMemo(() => contactEntries(storeContacts, onlineStatus), [storeContacts, onlineStatus]);

  // Actions on one identity row.
  const publish = async (row) => {
    const done = await directory.publish(idOf(row.hash));
    if (!done) {
      ui.getState().toast.error(failureText(`publish ${row.name} to the directory`, directory.state.failure));
      return false;
    }
    setPublished((flags) => new Map(flags).set(row.hash, true));
    ui.getState().toast.success(`${row.name} published to the directory`);
    return true;
  };

  const unpublish = async (row) => {
    const done = await directory.unpublish(idOf(row.hash));
    if (!done) {
      ui.getState().toast.error(failureText(`take ${row.name} out of the directory`, directory.state.failure));
      return;
    }
    setPublished((flags) => new Map(flags).set(row.hash, false));
  };

  const openJoinWindow = async (row) => {
    const { joinMode: jm } = dashboard.getState();
    if (jm.activeIdentity !== row.hash) {
      const code = await jm.enable(idOf(row.hash));
      if (!code) {
        ui.getState().toast.error('Could not open a join window');
        return;
      }
    }
    ui.getState().modal.open(<JoinCodeDialog uid={idOf(row.hash)} name={row.name} />, { tag: 'join-code' });
  };

  const closeJoinWindow = async (row) => {
    const closed = await dashboard.getState().joinMode.disable(idOf(row.hash));
    if (!closed) {
      ui.getState().toast.error('Could not close the join window');
      return;
    }
    ui.getState().modal.closeTag('join-code');
    ui.getState().toast.success('Join window closed');
  };

  const openAddContact = (row) => {
    const flag = published.get(row.hash);
    ui.getState().modal.open(
      <AddContactDialog uid={idOf(row.hash)} name={row.name} published={flag === undefined ? undefined : flag} onPublish={() => publish(row)} />,
      { tag: 'add-contact' },
    );
  };

  // The name goes to the backend, which gives it to the identity's document and the core.
  const rename = async (row, typed) => {
    const { name, error } = checkName(typed);
    if (error) {
      ui.getState().toast.error(`Could not rename ${row.name}. ${error}`);
      return;
    }
    const link = dashboard.getState().rpc;
    if (!link || name === row.name) return;
    const [renameError] = await link.request('identity.rename', [idOf(row.hash), name]);
    if (renameError) {
      ui.getState().toast.error(failureText(`rename ${row.name}`, renameError), renameError);
      return;
    }
    reloadIdentities();
  };

  const deleteIdentity = async (row) => {
    const yes = await ui.getState().confirm.show({
      title: 'Delete Identity',
      message: `Delete "${row.name}" and its keys from this device? This cannot be undone.`,
      confirmText: 'Delete',
      danger: true,
    });
    const link = dashboard.getState().rpc;
    if (!yes || !link) return;
    const [deleteError] = await link.request('identity.delete', [idOf(row.hash)]);
    if (deleteError) {
      ui.getState().toast.error(failureText(`delete ${row.name}`, deleteError), deleteError);
      return;
    }
    reloadIdentities();
  };

  const removeContact = async (entry) => {
    const yes = await ui.getState().confirm.show({
      title: 'Remove Contact',
      message: `Remove "${entry.displayName}" from your contacts?`,
      confirmText: 'Remove',
      danger: true,
    });
    const link = dashboard.getState().rpc;
    if (!yes || !link) return;
    const [removeError] = await link.vesk('identity.remove', [entry.veskIdentity.uid]);
    if (removeError) {
      ui.getState().toast.error(failureText(`remove ${entry.displayName}`, removeError), removeError);
      return;
    }
    reloadIdentities();
  };

  const unlock = () =>
    dashboard.setState((s) => {
      s.joinMode.locked = false;
    });

  const openEditor = (hash) => ui.getState().aside.push(<IdentityEditor identityHash={hash} onSaved={reloadIdentities} />);

  const actions = {
    publish,
    unpublish,
    openJoinWindow,
    closeJoinWindow,
    openAddContact,
    rename,
    deleteIdentity,
    removeContact,
    openEditor: (row) => openEditor(row.hash),
    openContact: (entry) => ui.getState().aside.push(<ContactPanel user={entry.veskIdentity} />),
    introduce: (entry) => ui.getState().modal.open(<IntroduceDialog contact={entry.veskIdentity} />),
    accept: (r) => dashboard.getState().contactRequest.accept(r.luid, r.ruid),
    decline: (r) => dashboard.getState().contactRequest.decline(r.luid, r.ruid),
    toggleContacts: (hash) =>
      setExpanded((set) => {
        const next = new Set(set);
        if (next.has(hash)) next.delete(hash);
        else next.add(hash);
        return next;
      }),
    setFilter: (hash, text) => setFilters((all) => ({ ...all, [hash]: text })),
    toggleMenu: (name) => setMenu((open) => (open === name ? null : name)),
    closeMenu: () => setMenu(null),
  };

  // A local app's identity request: open its dialog once the identity's row is loaded, then
  // bring the identity into view.
  useEffect(() => {
    if (!focus || focus.requestId === actedFocus.current) return undefined;
    const row = marked.find((r) => r.hash === focus.uid);
    if (!row) return undefined;
    actedFocus.current = focus.requestId;
    if (focus.kind === 'contact') openAddContact(row);
    else if (focus.kind === 'join') openJoinWindow(row);
    const timer = setTimeout(() => groups.current.get(row.hash)?.scrollIntoView({ behavior: 'smooth', block: 'start' }), SCROLL_DELAY_MS);
    return () => clearTimeout(timer);
    // the actions read the latest state when they run
  }, [focus?.requestId, marked]);

  const focusRow = focus ? marked.find((r) => r.hash === focus.uid) : null;
  const pendingIntroductions = introductions.filter((i) => i.status === 'pending');

  return (
    <div className={embedded ? `${styles.people} ${styles.embedded}` : styles.people} data-testid="people-view">
      {error && (
        <p className={styles.errorLine} role="alert" data-testid="people-error">
          {error}
        </p>
      )}

      {joinMode.locked && (
        <div className={`${styles.banner} ${styles.bannerWarn}`} data-testid="join-locked">
          <span>{LOCKED_TEXT}</span>
          <button type="button" className={styles.bannerClose} aria-label="Dismiss" onClick={unlock}>
            ×
          </button>
        </div>
      )}

      {focus && (
        <AdminFocusBanner
          focus={focus}
          row={focusRow}
          joinMode={joinMode}
          countdown={countdown}
          onOpen={() => (focus.kind === 'contact' ? openAddContact(focusRow) : openJoinWindow(focusRow))}
          onDone={() => dashboard.getState().adminRequest.complete(true)}
        />
      )}

      {!embedded && (
        <header className={styles.header}>
          <div>
            <h1>People</h1>
            <p className={styles.lead}>Your identities, their devices and the people you are connected with.</p>
          </div>
          <div className={styles.toolbar}>
            <button type="button" className={styles.iconButton} title="Refresh" aria-label="Refresh" disabled={loading} onClick={reloadIdentities}>
              <MdRefresh aria-hidden className={loading ? styles.spinning : undefined} />
            </button>
            <div className={styles.kebabWrap}>
              <button type="button" className={styles.iconButton} title="More actions" aria-haspopup="menu" aria-expanded={menu === 'page'} data-testid="page-menu" onClick={() => actions.toggleMenu('page')}>
                <MdMoreVert aria-hidden />
              </button>
              {menu === 'page' && (
                <div className={styles.menu} role="menu">
                  <button
                    type="button"
                    role="menuitem"
                    {...actionAttributes('identity.create')}
                    onClick={() => {
                      setMenu(null);
                      setCreating(true);
                    }}
                  >
                    <MdPersonAddAlt aria-hidden /> New Identity
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    data-testid="menu-join-device"
                    onClick={() => {
                      setMenu(null);
                      ui.getState().modal.open(<JoinDeviceDialog />);
                    }}
                  >
                    <MdLogin aria-hidden /> Sign in with another device
                  </button>
                </div>
              )}
            </div>
          </div>
        </header>
      )}

      {!embedded && (
        <section className={styles.identities} aria-label="Your identities">
          {creating && (
            <CreateIdentityForm
              onClose={() => setCreating(false)}
              onError={setError}
              onCreated={(hash) => {
                setCreating(false);
                reloadIdentities();
                if (hash) openEditor(hash);
              }}
            />
          )}
          {loading && rows.length === 0 && arriving.length === 0 && <p className={styles.muted}>Loading identities...</p>}
          {arriving.map((entry) => (
            <div className="empty-state" data-testid="identity-arriving" key={toHex(entry.uid)}>
              <span className={`spinner ${styles.arrivingSpinner}`} aria-hidden />
              <div className="empty-title">Bringing {entry.name || 'your identity'} over from your other device…</div>
              <div className="empty-text">This device has joined it. Its devices and contacts appear here as soon as they have synced.</div>
            </div>
          ))}
          {!loading && marked.length === 0 && arriving.length === 0 && (
            <div className="empty-state" data-testid="identities-empty">
              <MdPersonOutline aria-hidden />
              <div className="empty-title">No identities yet</div>
              <div className="empty-text">Create an identity to represent yourself.</div>
              {!creating && (
                <button type="button" className={`primary ${styles.emptyButton}`} onClick={() => setCreating(true)}>
                  New Identity
                </button>
              )}
            </div>
          )}
          {marked.map((row) => (
            <IdentityGroup
              key={row.hash}
              row={row}
              groupRef={(el) => (el ? groups.current.set(row.hash, el) : groups.current.delete(row.hash))}
              contacts={sortedContacts}
              contactSet={contactSets.get(row.hash)}
              requests={requests.filter((r) => toHex(r.luid) === row.hash)}
              hostState={{ localHid, peerHosts, connectedHosts }}
              published={published.get(row.hash) === true}
              joinOpen={joinMode.activeIdentity === row.hash}
              joinCode={joinMode.code}
              countdown={countdown}
              focused={focus?.uid === row.hash}
              expanded={expanded.has(row.hash)}
              filter={filters[row.hash] ?? ''}
              menuOpen={menu === row.hash}
              devMode={devMode}
              actions={actions}
            />
          ))}
        </section>
      )}

      {!embedded && pendingIntroductions.length > 0 && <IntroductionsSection introductions={pendingIntroductions} />}

      {onComplete && (
        <div className={styles.continue}>
          <button type="button" className="primary" data-testid="continue-to-app-button" onClick={onComplete}>
            Continue to App
          </button>
        </div>
      )}
    </div>
  );
}
