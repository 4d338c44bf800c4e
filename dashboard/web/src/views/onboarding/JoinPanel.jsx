// Joining this device to an identity the user has on another device: find the identity (a
// scanned or pasted join invite, the local network, the directory), enter the other device's
// 6-digit code, then wait with the check code until the other device accepts. The join itself
// lives in the store; the panel keeps only the chosen identity, the code and the query.
import { useEffect, useState } from 'react';
import { encode } from 'cbor2';
import { MdArrowBack, MdCameraAlt, MdCheckCircle, MdErrorOutline, MdFingerprint, MdPersonOutline } from 'react-icons/md';
import { toBytes } from '../../rpc/id.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { useDirectoryAccess } from '../../store/directoryAccess.js';
import { bundleTransports, parseBundle } from '../../invite/bundle.js';
import { canScanQr, scanQrCode } from '../../invite/qrScan.js';
import styles from './onboarding.module.css';

export const JOIN_PASTE_ERRORS = {
  invalid: 'Not a valid Vesk code.',
  contact: 'That is a contact invite — use People → Add contact from invite.',
  noTransport: 'This code carries no reachable address — re-share it from the other device once it shows a relay connection.',
};
const SIX_DIGITS = /^\d{6}$/;
const VIA = { directory: ' via the directory', bundle: ' via the shared code', nearby: ' on the local network' };

// The join invite's target, or the message that says why the text is not one.
export function joinTargetFromText(text) {
  const invite = parseBundle(text);
  if (!invite) return { error: JOIN_PASTE_ERRORS.invalid };
  if (invite.kind !== 'join') return { error: JOIN_PASTE_ERRORS.contact };
  if (!bundleTransports(invite).length) return { error: JOIN_PASTE_ERRORS.noTransport };
  return { target: { kind: 'bundle', name: invite.name, ruid: invite.uid, cert: invite.cert }, code: invite.code };
}

function CancelButton({ cancel }) {
  if (!cancel) return null;
  return (
    <button type="button" className={styles.back} onClick={cancel}>
      <MdArrowBack aria-hidden /> Cancel
    </button>
  );
}

export function JoinPanel({ cancel, success }) {
  const { dashboard } = useStores();
  const join = useDashboard((s) => s.joinIdentity);
  const nearby = useDashboard((s) => s.discovery.local.list);
  const directory = useDirectoryAccess(dashboard);
  const [target, setTarget] = useState(null);
  const [code, setCode] = useState('');
  const [query, setQuery] = useState('');
  const [pasted, setPasted] = useState('');
  const [pasteError, setPasteError] = useState(null);

  // A join finished before this panel was shown is over: a new panel starts a new one.
  useEffect(() => {
    const { status, start } = dashboard.getState().joinIdentity;
    if (status === 'idle' || status === 'success') start();
  }, [dashboard]);

  const send = (chosen, digits) => {
    if (!SIX_DIGITS.test(digits)) return;
    const actions = dashboard.getState().joinIdentity;
    if (chosen.kind === 'nearby') actions.sendRequest(chosen.peer, digits);
    else if (chosen.kind === 'bundle') actions.sendRequestToCert({ name: chosen.name, ruid: chosen.ruid }, chosen.cert, digits);
    else actions.sendRequestToCert({ name: chosen.name, ruid: chosen.entry.uid }, encode(toBytes(chosen.entry.cert)), digits);
  };

  const handleText = (text) => {
    if (!text.trim()) {
      setPasteError(null);
      return;
    }
    const found = joinTargetFromText(text);
    if (found.error) {
      setPasteError(found.error);
      return;
    }
    setPasteError(null);
    setTarget(found.target);
    if (found.code) {
      setCode(found.code);
      send(found.target, found.code);
    }
  };

  const scan = async () => {
    const result = await scanQrCode();
    if (result.error) setPasteError(result.error);
    else if (result.text) {
      setPasted(result.text);
      handleText(result.text);
    }
  };

  const search = () => {
    if (!directory.state.searchLoading && query.trim()) directory.search(query);
  };

  const retry = () => {
    setTarget(null);
    setCode('');
    dashboard.getState().joinIdentity.start();
  };

  const status = join.status;

  if (status === 'requesting' || status === 'waiting') {
    const name = join.targetIdentity?.name || 'the other device';
    return (
      <div className={styles.panel} data-testid="join-waiting">
        <div className={styles.waitLine}>
          <span className={styles.spinner} aria-hidden />
          <span>{status === 'requesting' ? 'Sending join request...' : `Waiting for ${name} to accept...`}</span>
        </div>
        {join.fingerprint && (
          <div className={styles.checkBox} data-testid="join-own-fingerprint">
            <MdFingerprint aria-hidden className={styles.checkIcon} />
            <div>
              Check code: <b className={styles.checkCode}>{join.fingerprint}</b>
              <br />
              Accept on the other device only if it shows the same check code.
            </div>
          </div>
        )}
        <CancelButton cancel={cancel} />
      </div>
    );
  }

  if (status === 'success') {
    return (
      <div className={`${styles.panel} ${styles.centered}`} data-testid="join-success">
        <MdCheckCircle aria-hidden className={styles.successIcon} />
        <h3>Device added</h3>
        {success ? (
          <>
            <p>You can now use this device as {join.targetIdentity?.name || 'your identity'}.</p>
            <button type="button" className="primary" data-testid={success.testId} onClick={success.action}>
              {success.label}
            </button>
          </>
        ) : (
          <p>Joined — granting access…</p>
        )}
      </div>
    );
  }

  if (status === 'error') {
    return (
      <div className={styles.panel} data-testid="join-error">
        <p className={styles.errorBox} role="alert">
          <MdErrorOutline aria-hidden /> {join.error}
        </p>
        <div className={styles.buttons}>
          <CancelButton cancel={cancel} />
          <button type="button" className="primary" data-testid="join-retry-button" onClick={retry}>
            Try Again
          </button>
        </div>
      </div>
    );
  }

  if (target) {
    return (
      <div className={styles.panel} data-testid="join-code-view">
        <p>
          Joining <b>{target.name}</b>
          {VIA[target.kind]}. Enter the 6-digit code shown on the other device:
        </p>
        <div className={styles.codeRow}>
          <input
            autoFocus
            className={styles.codeInput}
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={6}
            placeholder="123456"
            aria-label="Join code"
            data-testid="join-code-input"
            value={code}
            onChange={(e) => setCode(e.target.value.replace(/\D/g, ''))}
            onKeyDown={(e) => e.key === 'Enter' && send(target, code)}
          />
          <button type="button" className="primary" data-testid="join-send" disabled={!SIX_DIGITS.test(code)} onClick={() => send(target, code)}>
            Join
          </button>
        </div>
        <button type="button" className={styles.back} onClick={() => setTarget(null)}>
          <MdArrowBack aria-hidden /> Pick another identity
        </button>
      </div>
    );
  }

  const d = directory.state;
  const scanner = canScanQr();
  return (
    <div className={styles.panel} data-testid="join-search">
      <p>
        On a device you already use, go to <b>People → Add device</b>. It shows a QR code and a 6-digit code.
      </p>

      <section className={styles.section}>
        <h3>Scan or paste</h3>
        {scanner && (
          <button type="button" data-testid="join-scan-qr" onClick={scan}>
            <MdCameraAlt aria-hidden /> Scan QR code
          </button>
        )}
        <p className={styles.hint}>
          {scanner ? 'Scan the QR code, or paste' : 'Paste'} the text behind <i>Copy as text</i> from the other device.
        </p>
        <input
          placeholder="VESK1:…"
          aria-label="Join code text"
          data-testid="join-bundle-paste"
          value={pasted}
          onChange={(e) => {
            setPasted(e.target.value);
            handleText(e.target.value);
          }}
        />
        {pasteError && (
          <p className={styles.error} role="alert" data-testid="join-paste-error">
            {pasteError}
          </p>
        )}
      </section>

      <section className={styles.section}>
        <h3>Nearby</h3>
        {nearby.length === 0 ? (
          <p className={styles.hint}>Nothing on this network — search the directory below (works across networks), or scan the code above.</p>
        ) : (
          <div className={styles.choices}>
            {nearby.map((entry, i) => (
              <button type="button" key={i} className={styles.choice} data-testid="join-nearby-identity" onClick={() => setTarget({ kind: 'nearby', name: entry.name, peer: entry })}>
                <MdPersonOutline aria-hidden /> {entry.name}
              </button>
            ))}
          </div>
        )}
      </section>

      <section className={styles.section}>
        <h3>Directory</h3>
        <div className={styles.codeRow}>
          <input
            placeholder="Search your identity by name"
            aria-label="Search the directory"
            data-testid="join-directory-query"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && search()}
          />
          <button type="button" data-testid="join-directory-search" disabled={d.searchLoading || !query.trim()} onClick={search}>
            {d.searchLoading ? '…' : 'Search'}
          </button>
        </div>
        {d.entries.length > 0 && (
          <div className={styles.choices}>
            {d.entries.map((entry, i) => (
              <button type="button" key={i} className={styles.choice} data-testid="join-directory-identity" onClick={() => setTarget({ kind: 'directory', name: entry.name, entry })}>
                <MdPersonOutline aria-hidden /> {entry.name}
              </button>
            ))}
          </div>
        )}
        {d.connected === false && <p className={styles.hint}>Directory service not reachable from this device.</p>}
        {!d.searchLoading && query.trim() && d.entries.length === 0 && d.connected !== false && !d.error && (
          <p className={styles.hint}>No matches yet — press Search (results show identities published to the directory).</p>
        )}
        {d.error && <p className={styles.error}>{d.error}</p>}
      </section>

      <CancelButton cancel={cancel} />
    </div>
  );
}
