// An identity's invite code drawn as a QR code, with a button that copies it as text. The code
// is built again whenever the identity, the kind, the join code, the link or the identities'
// state changes; a build that arrives after that is dropped. A code needs an address others
// can dial, which comes with a relay connection: without one the block says what is missing,
// where the relay is set and what works meanwhile, and tries again every few seconds.
import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdContentCopy, MdSettings } from 'react-icons/md';
import { toHex } from '../rpc/id.js';
import { useDashboard, useStores } from '../layout/stores.js';
import { developerMode } from '../page/developerMode.js';
import { RELAY_EXAMPLE } from '../page/errorText.js';
import { buildBundle } from './bundle.js';
import styles from './invite.module.css';

export const COPIED_MS = 2000;
export const RETRY_MS = 5000;

// Why there is no code yet, from the core's relay list.
export function missingRelayText(relays) {
  const list = Array.isArray(relays) ? relays : [];
  if (list.some((r) => r.connected)) return 'The relay connection is still being set up; the code appears here in a moment.';
  const hosts = [...new Set(list.map((r) => r.host).filter(Boolean))];
  if (!hosts.length) return 'No code yet: this device has no relay server, and others need one to reach you.';
  const named = hosts.length === 1 ? `The relay server ${hosts[0]} is not answering` : `None of the relay servers ${hosts.join(', ')} is answering`;
  return `No code yet: ${named}, and others need a relay to reach you.`;
}

export const RELAY_SETTING_TEXT = `Set a relay server under Settings → Relay: its address is four numbers and a port, such as ${RELAY_EXAMPLE}. The code appears here once the relay answers.`;
export const NEARBY_TEXT = {
  contact: 'Meanwhile, people on this network can add you under Nearby.',
  join: 'Meanwhile, on this network the new device can find this identity under Nearby and enter the code.',
};

function NoRelay({ kind, relays }) {
  const { ui } = useStores();
  const open = () => {
    developerMode.set(true);
    ui.getState().modal.pop();
    ui.getState().openSettings('relay');
  };
  return (
    <div className={styles.noRelay} data-testid="bundle-no-relay" role="status">
      <p className={styles.missing}>{missingRelayText(relays)}</p>
      <p>{RELAY_SETTING_TEXT}</p>
      <p>{NEARBY_TEXT[kind] ?? NEARBY_TEXT.contact}</p>
      <button type="button" className={styles.relayButton} data-testid="bundle-open-relay-settings" onClick={open}>
        <MdSettings aria-hidden /> Open relay settings
      </button>
    </div>
  );
}

export function BundleQr({ uid, kind, code, size = 240 }) {
  const rpc = useDashboard((s) => s.rpc);
  const identities = useDashboard((s) => s.contacts);
  const [text, setText] = useState(null);
  const [error, setError] = useState(null);
  const [relays, setRelays] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const [copied, setCopied] = useState(false);
  const [drawn, setDrawn] = useState(false);
  const canvas = useRef(null);
  const copiedTimer = useRef(null);
  const uidHex = toHex(uid);

  useEffect(() => {
    if (!rpc) return undefined;
    let current = true;
    let retry = null;
    buildBundle(rpc, uid, kind, code ?? undefined).then(async (built) => {
      if (!current) return;
      if (built) {
        setText(built);
        setRelays(null);
        return;
      }
      let list = [];
      try {
        const [listError, data] = await rpc.vesk('relay.list', []);
        if (!listError && Array.isArray(data)) list = data;
      } catch {
        // the block then says that no relay is set
      }
      if (!current) return;
      setRelays(list);
      retry = setTimeout(() => setAttempt((n) => n + 1), RETRY_MS);
    });
    return () => {
      current = false;
      clearTimeout(retry);
    };
    // uid is followed by its hex text: a new Id object for the same identity changes nothing
  }, [rpc, uidHex, kind, code, identities, attempt]);

  useEffect(() => {
    if (!text || !canvas.current) return undefined;
    let current = true;
    const target = canvas.current;
    // The drawing code is loaded with the first code shown, not with the page.
    import('qrcode')
      .then(({ default: QRCode }) =>
        QRCode.toCanvas(target, text, { width: size, margin: 1 }, (failure) => {
          if (failure && current) setError(String(failure.message ?? failure));
          else if (current) setDrawn(true);
        }),
      )
      .catch((failure) => current && setError(String(failure?.message ?? failure)));
    return () => {
      current = false;
    };
  }, [text, size]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  if (error) {
    return (
      <p className={styles.error} data-testid="bundle-error" role="alert">
        {error}
      </p>
    );
  }
  if (!text && relays) return <NoRelay kind={kind} relays={relays} />;

  return (
    <div className={styles.bundle}>
      <div className={styles.qrWrap} style={{ minWidth: size, minHeight: size }} data-testid="bundle-qr-code" data-ready={drawn ? 'true' : 'false'}>
        <canvas ref={canvas} width={size} height={size} aria-label="Invite code as a QR code" />
      </div>
      <button type="button" className={styles.copy} data-testid="bundle-copy" disabled={!text} onClick={copy}>
        {copied ? <MdCheck aria-hidden /> : <MdContentCopy aria-hidden />}
        {copied ? 'Copied' : 'Copy as text'}
      </button>
    </div>
  );
}
