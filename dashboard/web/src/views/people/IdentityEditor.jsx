// The side panel of one own identity as the document store holds it: rename it, name and
// publish or hide each host, list its signers (the devices that may sign for it) and remove
// one, delete it, and open its document in the inspector. It reloads after every document
// change. "This device" is the signer the core signs with here for this identity.
import { useEffect, useRef, useState } from 'react';
import {
  MdDelete,
  MdDevices,
  MdDns,
  MdEdit,
  MdExpandLess,
  MdExpandMore,
  MdInfoOutline,
  MdLaptop,
  MdPerson,
  MdPhoneAndroid,
  MdPublic,
  MdPublicOff,
  MdRouter,
  MdSave,
  MdStorage,
  MdWeb,
} from 'react-icons/md';
import { Id, toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDeveloperMode } from '../../page/developerMode.js';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { failureText } from '../../page/errorText.js';
import { checkName, limitName, nameNote } from '../../page/names.js';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { hostIdHex } from './hostStatus.js';
import { counted } from './contactEntries.js';
import styles from './panels.module.css';

// What the core signs to name its signer for an identity on this device; the signature
// itself is thrown away.
const LOCAL_SIGNER_PROBE = new TextEncoder().encode('vesk local signer');

const DEVICE_ICONS = { phone: MdPhoneAndroid, laptop: MdLaptop, desktop: MdLaptop, server: MdDns, nas: MdStorage, browser: MdWeb };
export const deviceIcon = (deviceClass) => DEVICE_ICONS[deviceClass ?? 'desktop'] ?? MdDevices;

const hexOf = (id) => (id === undefined || id === null ? undefined : toHex(id).toLowerCase());

function HostRow({ host, localHostId, mayModify, editing, hostName, hostSaving, onEdit, onNameChange, onSave, onCancel, onTogglePublic }) {
  const hex = hostIdHex(host);
  const input = useRef(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  const transports = Array.isArray(host.transports) ? host.transports : [];
  return (
    <li className={styles.hostRow} data-testid="identity-host">
      <MdLaptop aria-hidden className={styles.rowIcon} />
      <div className={styles.hostMain}>
        {editing ? (
          <div className={styles.inlineEdit}>
            <input
              ref={input}
              placeholder="Host name"
              aria-label="Host name"
              value={hostName}
              onChange={(e) => onNameChange(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') onSave();
                if (e.key === 'Escape') onCancel();
              }}
            />
            <button type="button" className="primary" disabled={hostSaving} onClick={onSave}>
              {hostSaving ? '...' : 'Save'}
            </button>
            <button type="button" disabled={hostSaving} onClick={onCancel}>
              Cancel
            </button>
          </div>
        ) : (
          <div className={styles.nameLine}>
            {host.name ? <span>{host.name}</span> : <span className={styles.unnamed}>(unnamed)</span>}
            {hex && hex === localHostId && <span className={`${styles.pill} ${styles.pillAccent}`}>This host</span>}
            {mayModify && (
              <button type="button" className={`${styles.hoverButton} ${styles.iconButton}`} title="Edit host name" aria-label="Edit host name" onClick={onEdit}>
                <MdEdit aria-hidden />
              </button>
            )}
          </div>
        )}
        <div className={styles.meta}>
          <span className={styles.mono}>{(hex ?? '').slice(0, 8) + '...'}</span>
          {typeof host.role === 'string' && host.role && <span>{host.role.toLowerCase()}</span>}
        </div>
        {transports.map((t, i) => (
          <div key={i} className={`${styles.mono} ${styles.ellipsis}`}>
            {String(t)}
          </div>
        ))}
      </div>
      {mayModify && (
        <button
          type="button"
          className={host.public === true ? `${styles.publicToggle} ${styles.isPublic}` : styles.publicToggle}
          title={host.public === true ? 'Public — visible in DHT. Click to hide.' : 'Hidden — not published to DHT. Click to make public.'}
          data-testid="host-public-toggle"
          onClick={onTogglePublic}
        >
          {host.public === true ? <MdPublic aria-hidden /> : <MdPublicOff aria-hidden />}
          {host.public === true ? ' Public' : ' Hidden'}
        </button>
      )}
    </li>
  );
}

export function IdentityEditor({ identityHash, onSaved }) {
  const { ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const lastUpdate = useDashboard((s) => s.document.lastUpdate);
  const devMode = useDeveloperMode();

  const [doc, setDoc] = useState(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [editing, setEditing] = useState(false);
  const [typedName, setTypedName] = useState('');
  const [saving, setSaving] = useState(false);
  const [hosts, setHosts] = useState([]);
  const [editingHost, setEditingHost] = useState(null);
  const [hostName, setHostName] = useState('');
  const [hostSaving, setHostSaving] = useState(false);
  const [localHostId, setLocalHostId] = useState(null);
  const [localSignerId, setLocalSignerId] = useState(null);
  const [signersOpen, setSignersOpen] = useState(false);
  const [confirmSigner, setConfirmSigner] = useState(null);
  const [removingSigner, setRemovingSigner] = useState(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);

  const H = Id.fromHex(identityHash);
  const saved = () => onSaved?.();

  useEffect(() => {
    if (!rpc) return undefined;
    let current = true;
    setLoading(true);
    setError(null);
    const id = Id.fromHex(identityHash);
    const load = rpc.request('identity.get', [id]).then(
      ([loadError, data]) => {
        if (!current) return;
        if (loadError) {
          setError(failureText('load this identity', loadError));
          return;
        }
        setDoc(data);
        setTypedName(data?.name ?? '');
        setHosts(Array.isArray(data?.hosts) ? data.hosts : []);
      },
      (failure) => current && setError(failureText('load this identity', failure)),
    );
    const host = rpc.vesk('host.get', []).then(
      ([hostError, data]) => current && !hostError && data?.hid && setLocalHostId(hexOf(data.hid)),
      () => {},
    );
    Promise.all([load, host]).then(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [rpc, identityHash, lastUpdate]);

  useEffect(() => {
    if (!rpc) return undefined;
    let current = true;
    rpc.vesk('identity.sign', [Id.fromHex(identityHash), LOCAL_SIGNER_PROBE]).then(
      ([signError, data]) => current && setLocalSignerId(!signError && data?.signerId ? hexOf(data.signerId) : null),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [rpc, identityHash]);

  if (loading) return <p className={styles.muted}>Loading identity...</p>;
  if (!doc) return <p className={styles.danger}>Identity not found</p>;

  const signers = Array.isArray(doc.signers) ? doc.signers : [];
  const currentSigner = localSignerId ? signers.find((s) => hexOf(s.signerId) === localSignerId) : undefined;
  const mayModify = !(currentSigner && currentSigner.permissions?.canModifyIdentity === false);
  const mayRemoveSigners = !(currentSigner && currentSigner.permissions?.canRemoveSigners === false);

  const call = (method, args) => rpc.request(method, args);
  // The error line, when there is one, says it already.
  const note = editing && !error ? nameNote(typedName) : null;

  // The name goes to the backend, which gives it to the identity's document and the core.
  const saveName = async () => {
    setError(null);
    const { name, error: refusal } = checkName(typedName);
    if (refusal) {
      setError(refusal);
      return;
    }
    if (name === doc.name) {
      setEditing(false);
      return;
    }
    setSaving(true);
    try {
      const [renameError] = await call('identity.rename', [H, name]);
      if (renameError) setError(failureText('rename this identity', renameError));
      else {
        setEditing(false);
        saved();
      }
    } catch (failure) {
      setError(failureText('rename this identity', failure));
    } finally {
      setSaving(false);
    }
  };

  const cancelName = () => {
    setTypedName(doc.name ?? '');
    setEditing(false);
    setError(null);
  };

  const hostFilter = (hex) => ({ hash: H, 'hosts.hostId': Id.fromHex(hex) });

  const saveHostName = async () => {
    setHostSaving(true);
    const hex = editingHost;
    try {
      if (!hosts.some((h) => hostIdHex(h) === hex)) {
        setError('Could not save the host name. This host is not in the identity any more: close the panel and open it again.');
        return;
      }
      const [editError] = await call('document.edit', [H, hostFilter(hex), { $set: { 'hosts.$.name': hostName } }]);
      if (editError) {
        setError(failureText('save the host name', editError));
        return;
      }
      setHosts((list) => list.map((h) => (hostIdHex(h) === hex ? { ...h, name: hostName } : h)));
      setEditingHost(null);
      saved();
    } catch (failure) {
      setError(failureText('save the host name', failure));
    } finally {
      setHostSaving(false);
    }
  };

  const togglePublic = async (hex) => {
    const host = hosts.find((h) => hostIdHex(h) === hex);
    if (!host) return;
    const update = host.public === true ? { $unset: { 'hosts.$.public': '' } } : { $set: { 'hosts.$.public': true } };
    try {
      const [editError] = await call('document.edit', [H, hostFilter(hex), update]);
      if (editError) return;
      setHosts((list) =>
        list.map((h) => {
          if (hostIdHex(h) !== hex) return h;
          if (h.public === true) {
            const { public: _dropped, ...rest } = h;
            return rest;
          }
          return { ...h, public: true };
        }),
      );
      saved();
    } catch (failure) {
      setError(failureText('change whether this host is public', failure));
    }
  };

  const removeSigner = async (hex) => {
    setRemovingSigner(hex);
    setError(null);
    try {
      const [removeError] = await call('identity.removeSigner', [H, H, hex, 'retired']);
      if (removeError) setError(failureText('remove the signer', removeError));
      else setConfirmSigner(null);
    } catch (failure) {
      setError(failureText('remove the signer', failure));
    } finally {
      setRemovingSigner(null);
    }
  };

  const deleteIdentity = async () => {
    setDeleting(true);
    setError(null);
    try {
      const [deleteError] = await call('identity.delete', [H]);
      if (deleteError) setError(failureText('delete this identity', deleteError));
    } catch (failure) {
      setError(failureText('delete this identity', failure));
    } finally {
      setConfirmDelete(false);
      setDeleting(false);
    }
  };

  return (
    <div className={styles.panel} data-testid="identity-editor">
      <header className={styles.header}>
        <span className={`${styles.avatar} ${styles.avatar40}`} aria-hidden>
          <MdPerson />
        </span>
        <div className={styles.headerText}>
          {editing ? (
            <input
              autoFocus
              className={styles.nameInput}
              placeholder="Identity name"
              aria-label="Identity name"
              data-testid="identity-edit-name"
              value={typedName}
              onChange={(e) => {
                setTypedName(limitName(e.target.value));
                setError(null);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') saveName();
              }}
            />
          ) : (
            <h2 className={styles.name}>{doc.name}</h2>
          )}
          {note && (
            <p className={note.warn ? styles.danger : styles.muted} data-testid="name-note">
              {note.text}
            </p>
          )}
          <div className={styles.meta}>
            <MdDevices aria-hidden /> {counted(signers.length, 'signer')}
          </div>
        </div>
        {!editing && mayModify && (
          <button type="button" className={styles.iconButton} title="Edit" aria-label="Edit" data-testid="identity-edit-button" onClick={() => setEditing(true)}>
            <MdEdit aria-hidden />
          </button>
        )}
      </header>

      {error && (
        <p className={styles.danger} role="alert" data-testid="identity-editor-error">
          {error}
        </p>
      )}

      {editing && (
        <div className={styles.buttonRow}>
          <button type="button" className="primary" disabled={saving} data-testid="identity-save-button" onClick={saveName}>
            <MdSave aria-hidden /> {saving ? 'Saving...' : 'Save'}
          </button>
          <button type="button" disabled={saving} onClick={cancelName}>
            Cancel
          </button>
        </div>
      )}

      {devMode && hosts.length > 0 && (
        <section className={styles.section}>
          <h3>
            <MdRouter aria-hidden /> {`Hosts (${hosts.length})`}
          </h3>
          <ul className={styles.rows}>
            {hosts.map((host, i) => {
              const hex = hostIdHex(host);
              return (
                <HostRow
                  key={hex ?? i}
                  host={host}
                  localHostId={localHostId}
                  mayModify={mayModify}
                  editing={editingHost !== null && editingHost === hex}
                  hostName={hostName}
                  hostSaving={hostSaving}
                  onEdit={() => {
                    setEditingHost(hex);
                    setHostName(host.name ?? '');
                  }}
                  onNameChange={setHostName}
                  onSave={saveHostName}
                  onCancel={() => setEditingHost(null)}
                  onTogglePublic={() => togglePublic(hex)}
                />
              );
            })}
          </ul>
        </section>
      )}

      {devMode && (
        <section className={styles.section}>
          <button type="button" className={styles.sectionToggle} aria-expanded={signersOpen} data-testid="signers-toggle" onClick={() => setSignersOpen(!signersOpen)}>
            <span>{`Signers (${signers.length})`}</span>
            {signersOpen ? <MdExpandLess aria-hidden /> : <MdExpandMore aria-hidden />}
          </button>
          {signersOpen && (
            <ul className={styles.rows}>
              {signers.map((signer, i) => {
                const hex = hexOf(signer.signerId) ?? '';
                const Icon = deviceIcon(signer.deviceClass);
                const isCurrent = signer === currentSigner;
                const removable = mayRemoveSigners && signers.length > 1 && !isCurrent;
                return (
                  <li key={hex || i} className={styles.signerRow} data-testid="identity-signer">
                    <Icon aria-hidden className={styles.rowIcon} data-device-class={signer.deviceClass ?? 'desktop'} />
                    <div className={styles.hostMain}>
                      <div className={styles.nameLine}>
                        <span>{signer.name}</span>
                        {isCurrent && <span className={`${styles.pill} ${styles.pillAccent}`}>This device</span>}
                      </div>
                      <div className={styles.mono}>{hex.slice(0, 8) + '...'}</div>
                    </div>
                    {removable &&
                      (confirmSigner === hex ? (
                        <span className={styles.inlineConfirm}>
                          Remove?
                          <button type="button" className="danger" disabled={removingSigner === hex} onClick={() => removeSigner(hex)}>
                            {removingSigner === hex ? '...' : 'Yes'}
                          </button>
                          <button type="button" disabled={removingSigner === hex} onClick={() => setConfirmSigner(null)}>
                            No
                          </button>
                        </span>
                      ) : (
                        <button type="button" className={`${styles.hoverButton} ${styles.iconButton} ${styles.dangerIcon}`} title="Remove signer" aria-label="Remove signer" onClick={() => setConfirmSigner(hex)}>
                          <MdDelete aria-hidden />
                        </button>
                      ))}
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      )}

      <div className={styles.actionsRight}>
        {devMode && (
          <button type="button" {...actionAttributes('app.inspect')} onClick={() => ui.getState().modal.open(<DocumentInspector hash={identityHash} />)}>
            <MdInfoOutline aria-hidden /> Inspect Document
          </button>
        )}
        {confirmDelete ? (
          <span className={styles.inlineConfirm}>
            Delete identity?
            <button type="button" className="danger" disabled={deleting} onClick={deleteIdentity}>
              {deleting ? '...' : 'Yes'}
            </button>
            <button type="button" disabled={deleting} onClick={() => setConfirmDelete(false)}>
              No
            </button>
          </span>
        ) : (
          <button type="button" className={styles.dangerButton} data-testid="identity-editor-delete" onClick={() => setConfirmDelete(true)}>
            <MdDelete aria-hidden /> Delete
          </button>
        )}
      </div>
    </div>
  );
}
