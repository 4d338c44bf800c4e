// "Add a contact to …": contact requests from a pasted or scanned invite, to people on the
// local network and to people found in the directory, and this identity's own invite. When a
// local app asked for this contact (the admin focus), the dialog waits for the person to
// accept and then answers the app.
import { useEffect, useState } from 'react';
import { MdCameraAlt, MdPersonOutline, MdQrCode2, MdSearch, MdWifiTethering } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDirectoryAccess } from '../../store/directoryAccess.js';
import { BundleQr } from '../../invite/BundleQr.jsx';
import { bundleTransports, contactPayload, parseBundle } from '../../invite/bundle.js';
import { canScanQr, scanQrCode } from '../../invite/qrScan.js';
import { DIRECTORY_DOWN_TEXT, failureText } from '../../page/errorText.js';
import { NOT_CONNECTED } from '../../rpc/rpcService.js';
import styles from './dialogs.module.css';

export const CODE_ERRORS = {
  invalid: 'Not a valid Vesk code.',
  join: 'That code is for signing in a new device — use “Sign in with another device” instead.',
  noTransport: 'This invite carries no reachable address — ask them to share a new one once their device shows a relay connection.',
};

function SendControl({ sent, sending, onSend }) {
  if (sent) return <span className={styles.sent}>Request sent ✓</span>;
  return (
    <button type="button" className={styles.small} disabled={sending} onClick={onSend}>
      {sending ? 'Sending…' : 'Send request'}
    </button>
  );
}

function Waiting({ person, accepted, onContinue, onAnother }) {
  if (accepted) {
    return (
      <div className={styles.dialog} data-testid="add-contact-waiting">
        <h2>{person.name + ' is now your contact ✓'}</h2>
      </div>
    );
  }
  return (
    <div className={styles.dialog} data-testid="add-contact-waiting">
      <h2>{'Waiting for ' + person.name + ' to accept…'}</h2>
      <p className={styles.lead}>They see your request on their device. You can wait here, or go back now — it stays open and they appear in your contacts once they accept.</p>
      <div className={styles.actions}>
        <button type="button" data-testid="add-contact-another" onClick={onAnother}>
          Add someone else
        </button>
        <button type="button" className="primary" data-testid="add-contact-continue" onClick={onContinue}>
          Continue
        </button>
      </div>
    </div>
  );
}

export function AddContactDialog({ uid, name, published, onPublish }) {
  const { dashboard, ui } = useStores();
  const uidHex = toHex(uid);
  const nearby = useDashboard((s) => s.discovery.local.list);
  const storeContacts = useDashboard((s) => s.contacts);
  const requests = useDashboard((s) => s.contactRequest.list);
  const focus = useDashboard((s) => s.adminRequest.focus);
  const directory = useDirectoryAccess(dashboard);
  const [pasted, setPasted] = useState('');
  const [codeError, setCodeError] = useState(null);
  const [query, setQuery] = useState('');
  const [sent, setSent] = useState(() => new Set());
  const [sending, setSending] = useState(null);
  const [publishing, setPublishing] = useState(false);
  const [publishedNow, setPublishedNow] = useState(false);
  const [waiting, setWaiting] = useState(null);
  const focused = focus?.kind === 'contact' && focus.uid === uidHex;

  const ownUids = new Set(storeContacts.filter((c) => c.privkey).map((c) => toHex(c.uid)));
  const self = storeContacts.find((c) => toHex(c.uid) === uidHex);
  const contactUids = new Set((self?.contacts ?? []).map((c) => toHex(c)));
  const pendingUids = new Set(requests.map((r) => toHex(r.ruid)));
  const people = nearby.filter((entry) => {
    const key = toHex(entry.ruid);
    return !ownUids.has(key) && !contactUids.has(key) && !pendingUids.has(key);
  });
  const accepted = Boolean(waiting && contactUids.has(waiting.key));

  useEffect(() => {
    dashboard.getState().discovery.local.refresh();
  }, [dashboard]);

  const finish = () => dashboard.getState().finishContactFocus(uidHex, () => ui.getState().modal.closeTag('add-contact'));

  useEffect(() => {
    if (accepted) finish();
    // finish reads the store when it runs
  }, [accepted]);

  const markSent = (key, person) => {
    setSent((set) => new Set(set).add(key));
    if (focused) setWaiting({ key, name: person });
  };

  const sendInvite = async (invite) => {
    const key = toHex(invite.uid);
    setSending(key);
    const rpc = dashboard.getState().rpc;
    const [error] = rpc ? await rpc.vesk('identity.contact.request.send', [uid, invite.cert, contactPayload()]) : [NOT_CONNECTED];
    setSending(null);
    if (error) {
      ui.getState().toast.error(failureText(`send the request to ${invite.name}`, error), error);
      return;
    }
    markSent(key, invite.name);
    if (!focused) {
      ui.getState().toast.success('Contact request sent to ' + invite.name);
      ui.getState().modal.pop();
    }
  };

  const handleCode = (text) => {
    if (!text.trim()) {
      setCodeError(null);
      return;
    }
    const invite = parseBundle(text);
    if (!invite) setCodeError(CODE_ERRORS.invalid);
    else if (invite.kind === 'join') setCodeError(CODE_ERRORS.join);
    else if (!bundleTransports(invite).length) setCodeError(CODE_ERRORS.noTransport);
    else {
      setCodeError(null);
      sendInvite(invite);
    }
  };

  const scan = async () => {
    const result = await scanQrCode();
    if (result.error) setCodeError(result.error);
    else if (result.text) {
      setPasted(result.text);
      handleCode(result.text);
    }
  };

  // A nearby request counts as sent only once the core took it.
  const sendNearby = async (entry) => {
    const key = toHex(entry.ruid);
    setSending(key);
    const taken = await dashboard.getState().discovery.local.contactRequest(uid, entry);
    setSending(null);
    if (!taken) {
      ui.getState().toast.error(`Could not send the request to ${entry.name || 'this person'}. Check that they are still on this network and try again.`);
      return;
    }
    markSent(key, entry.name);
  };

  const sendDirectory = async (entry) => {
    const key = entry.uid ? toHex(entry.uid) : entry.name;
    setSending(key);
    const sentOut = await directory.sendContactRequest(uid, entry);
    setSending(null);
    if (sentOut) markSent(key, entry.name);
  };

  const search = () => {
    if (!directory.state.searchLoading && query.trim()) directory.search(query, uid);
  };

  const publish = async () => {
    setPublishing(true);
    const done = await onPublish();
    setPublishing(false);
    if (done !== false) setPublishedNow(true);
  };

  if (waiting) {
    return <Waiting person={waiting} accepted={accepted} onContinue={finish} onAnother={() => setWaiting(null)} />;
  }

  const d = directory.state;
  return (
    <div className={`${styles.dialog} ${styles.wide}`} data-testid="add-contact">
      <h2>{'Add a contact to ' + name}</h2>

      <section className={styles.block}>
        <h3>
          <MdQrCode2 aria-hidden /> Their code
        </h3>
        <div className={styles.row}>
          {canScanQr() && (
            <button type="button" data-testid="add-contact-scan" onClick={scan}>
              <MdCameraAlt aria-hidden /> Scan
            </button>
          )}
          <input
            className={styles.grow}
            placeholder="Paste VESK1:… invite"
            aria-label="Invite code"
            data-testid="add-contact-paste"
            value={pasted}
            onChange={(e) => {
              setPasted(e.target.value);
              handleCode(e.target.value);
            }}
          />
        </div>
        {codeError && (
          <p className={styles.error} data-testid="add-contact-error" role="alert">
            {codeError}
          </p>
        )}
      </section>

      <section className={styles.block}>
        <h3>
          <MdWifiTethering aria-hidden /> Nearby
        </h3>
        {people.length === 0 ? (
          <p className={styles.muted}>Nobody else on this network right now.</p>
        ) : (
          <ul className={styles.list}>
            {people.map((entry) => {
              const key = toHex(entry.ruid);
              return (
                <li key={key + toHex(entry.rhid)} className={styles.listRow} data-testid="add-contact-nearby">
                  <MdPersonOutline aria-hidden />
                  <span className={styles.grow}>{entry.name}</span>
                  <SendControl sent={sent.has(key)} sending={sending === key} onSend={() => sendNearby(entry)} />
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className={styles.block}>
        <h3>
          <MdSearch aria-hidden /> Directory
        </h3>
        <div className={styles.row}>
          <input
            className={styles.grow}
            placeholder="Search by name"
            aria-label="Search the directory"
            data-testid="add-contact-query"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && search()}
          />
          <button type="button" data-testid="add-contact-search" disabled={d.searchLoading || !query.trim()} onClick={search}>
            {d.searchLoading ? '…' : 'Search'}
          </button>
        </div>
        {d.entries.length > 0 && (
          <ul className={styles.list}>
            {d.entries.map((entry) => {
              const key = entry.uid ? toHex(entry.uid) : entry.name;
              return (
                <li key={key} className={styles.listRow} data-testid="add-contact-directory">
                  <MdPersonOutline aria-hidden />
                  <span className={styles.grow}>{entry.name}</span>
                  <SendControl sent={sent.has(key)} sending={sending === key} onSend={() => sendDirectory(entry)} />
                </li>
              );
            })}
          </ul>
        )}
        {!d.searchLoading && query.trim() && d.entries.length === 0 && !d.error && <p className={styles.muted}>No matches.</p>}
        {d.error ? (
          <p className={styles.error} role="alert" data-testid="add-contact-directory-error">
            {d.error}
          </p>
        ) : (
          d.connected === false && (
            <p className={styles.muted} data-testid="add-contact-directory-down">
              {DIRECTORY_DOWN_TEXT}
            </p>
          )
        )}
        {published === false && onPublish && !publishedNow && (
          <div className={styles.publishLine}>
            <span>
              <b>{name}</b> isn't in the directory — others can't search for you.
            </span>
            <button type="button" className={styles.small} data-testid="add-contact-publish" disabled={publishing} onClick={publish}>
              Publish
            </button>
          </div>
        )}
      </section>

      <section className={styles.block}>
        <h3>
          <MdQrCode2 aria-hidden /> Your code
        </h3>
        <p className={styles.muted}>Have them scan this with Vesk, or copy and send it to them.</p>
        <div className={styles.qr}>
          <BundleQr uid={uid} kind="contact" size={180} />
        </div>
      </section>
    </div>
  );
}
