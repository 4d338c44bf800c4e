// An identity's invite code drawn as a QR code, with a button that copies it as text. The code
// is built again whenever the identity, the kind, the join code or the link changes; a build
// that arrives after that is dropped.
import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdContentCopy } from 'react-icons/md';
import { toHex } from '../rpc/id.js';
import { useDashboard } from '../layout/stores.js';
import { buildBundle } from './bundle.js';
import styles from './invite.module.css';

export const NO_TRANSPORT_TEXT = 'This identity has no dialable transport yet (no relay connection?) — try again in a moment.';
export const COPIED_MS = 2000;

export function BundleQr({ uid, kind, code, size = 240 }) {
  const rpc = useDashboard((s) => s.rpc);
  const [text, setText] = useState(null);
  const [error, setError] = useState(null);
  const [copied, setCopied] = useState(false);
  const [drawn, setDrawn] = useState(false);
  const canvas = useRef(null);
  const copiedTimer = useRef(null);
  const uidHex = toHex(uid);

  useEffect(() => {
    if (!rpc) return undefined;
    let current = true;
    buildBundle(rpc, uid, kind, code ?? undefined).then((built) => {
      if (!current) return;
      if (built) setText(built);
      else setError(NO_TRANSPORT_TEXT);
    });
    return () => {
      current = false;
    };
    // uid is followed by its hex text: a new Id object for the same identity changes nothing
  }, [rpc, uidHex, kind, code]);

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
