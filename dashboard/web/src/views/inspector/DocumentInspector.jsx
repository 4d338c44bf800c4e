// The document inspector: a developer's view of one stored document, opened in the modal stack
// with its hash. It shows the document's overview, its effective and raw sharing policy, its
// version history (50 edits at a time), its signatures with verification, its rendered row and
// its raw form; it can move the document to the trash or purge it from the local database.
import { useCallback, useEffect, useRef, useState } from 'react';
import { MdDeleteForever, MdDeleteOutline, MdExpandLess, MdExpandMore, MdGroup, MdLink, MdLock, MdPerson, MdPublic, MdRefresh } from 'react-icons/md';
import { Id, toHex } from '../../rpc/id.js';
import { JsonTree } from '../../json/JsonTree.jsx';
import { CopyButton } from '../../json/CopyButton.jsx';
import { useDashboard, useStores } from '../../layout/stores.js';
import { UidName } from './UidName.jsx';
import { editOperators, middle, normalizeEdit, normalizeInspection, refArgument, refHex, sharingLines, signatureList, signatureView, verdictText, withoutType } from './inspectorModel.js';
import { failureText } from '../../page/errorText.js';
import { NOT_CONNECTED } from '../../rpc/rpcService.js';
import styles from './inspector.module.css';

export const EDIT_PAGE = 50;
const FOLDED = ['share', 'write'];

const timeText = (ms) => new Date(Number(ms)).toLocaleString();

function Section({ title, badge, open: initiallyOpen, children, testId }) {
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <section className={styles.section} data-testid={testId}>
      <button type="button" className={styles.sectionHeader} aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={styles.sectionTitle}>{title}</span>
        {badge !== undefined && <span className={styles.pill}>{badge}</span>}
        {open ? <MdExpandLess aria-hidden className={styles.chevron} /> : <MdExpandMore aria-hidden className={styles.chevron} />}
      </button>
      {open && <div className={styles.sectionBody}>{children}</div>}
    </section>
  );
}

function License({ license }) {
  return license ? <span className={styles.license}>{license}</span> : null;
}

function EffectiveSharing({ shown, resolving }) {
  if (resolving) return <p className={styles.muted}>Resolving sharing policy...</p>;
  return (
    <ul className={styles.sharing} data-testid="effective-sharing">
      {sharingLines(shown).map((line, i) => {
        switch (line.kind) {
          case 'none':
            return (
              <li key={i}>
                <MdLock aria-hidden /> <b>Private</b> <span className={styles.muted}>This document has no sharing policy.</span>
              </li>
            );
          case 'self':
            return (
              <li key={i}>
                <MdPerson aria-hidden /> Self (owner devices)
              </li>
            );
          case 'inherited':
            return (
              <li key={i}>
                <MdLink aria-hidden /> Inherited from {line.type}: <span className="mono">{middle(line.hex, 8)}</span>
              </li>
            );
          case 'public':
            return (
              <li key={i}>
                <MdPublic aria-hidden /> Public <License license={line.license} />
              </li>
            );
          case 'users':
          case 'groups':
            return (
              <li key={i} className={styles.sharingGroup}>
                <div>
                  {line.kind === 'users' ? <MdPerson aria-hidden /> : <MdGroup aria-hidden />} Shared with {line.entries.length} {line.kind === 'users' ? 'user(s)' : 'group(s)'}
                </div>
                <ul className={styles.sharingEntries}>
                  {line.entries.map((entry) => (
                    <li key={entry.id}>
                      {line.kind === 'users' ? <UidName uid={entry.id} /> : <span className="mono">{middle(entry.id, 8)}</span>}
                      <License license={entry.license} />
                    </li>
                  ))}
                </ul>
              </li>
            );
          case 'unresolved':
            return (
              <li key={i}>
                <MdLink aria-hidden /> References: <span className="mono">{line.ref ? middle(line.ref, 8) : 'unknown'}</span> <i className={styles.muted}>(could not resolve)</i>
              </li>
            );
          default:
            return (
              <li key={i}>
                <MdLock aria-hidden /> Private (owner only)
              </li>
            );
        }
      })}
    </ul>
  );
}

function Signatures({ hash, signatures, results, verifying, onVerify }) {
  if (!signatures.length) return <p className={styles.muted}>No signatures</p>;
  return (
    <div className={styles.signatures}>
      <div className={styles.rightAligned}>
        <button type="button" className="primary" data-testid="verify-all" disabled={verifying} onClick={onVerify}>
          {verifying ? 'Verifying...' : 'Verify All'}
        </button>
      </div>
      <div className={styles.box}>
        <div className={styles.boxLabel}>Signs Document Hash</div>
        <div className={styles.hexLine}>
          <span className="mono">{middle(hash, 12)}</span>
          <CopyButton text={hash} />
        </div>
      </div>
      {signatures.map((sig, i) => {
        const view = signatureView(sig);
        const result = results?.[i];
        const verdict = result === undefined ? null : verdictText(result);
        return (
          <div key={i} className={styles.box} data-testid={'signature-' + (i + 1)}>
            <div className={styles.boxTitle}>
              Signature {i + 1}
              {verdict && (
                <span className={styles.verdict} data-verdict={verdict} data-testid="signature-badge">
                  {verdict}
                </span>
              )}
            </div>
            <dl className={styles.sigFields}>
              <dt>Signer (uid)</dt>
              <dd className={styles.hexLine}>
                <span className="mono">{middle(view.uid, 12)}</span>
                <CopyButton text={view.uid ?? ''} />
              </dd>
              {view.algo !== undefined && view.algo !== null && (
                <>
                  <dt>Algorithm</dt>
                  <dd>
                    <span className={styles.tag}>{String(view.algo)}</span>
                  </dd>
                </>
              )}
              {view.claim && (
                <>
                  <dt>Claim</dt>
                  <dd className={styles.claim}>{view.claim}</dd>
                </>
              )}
              <dt>Signature</dt>
              <dd className={styles.hexLine}>
                <span className="mono">{middle(view.sign, 16)}</span>
                <CopyButton text={view.sign ?? ''} />
              </dd>
            </dl>
          </div>
        );
      })}
    </div>
  );
}

function LoadMore({ versions, loaded, loadingMore, onLoad }) {
  if (!versions || loaded >= versions.editCount) return null;
  return (
    <button type="button" className={styles.loadMore} data-testid="load-more" disabled={loadingMore} onClick={onLoad}>
      {loadingMore ? 'Loading...' : `Load more (${versions.editCount - loaded} remaining)`}
    </button>
  );
}

function EditLine({ edit, prefix }) {
  return (
    <div className={styles.editLine}>
      <b>{prefix}</b>
      {edit.time !== undefined && edit.time !== null && <span className={styles.muted}>{timeText(edit.time)}</span>}
      {edit.uid && (
        <span className={styles.by}>
          by <UidName uid={edit.uid} />
        </span>
      )}
    </div>
  );
}

// Resolves a policy's reference to the referenced document's policy.
function useEffectiveSharing(policy, rpc) {
  const [shown, setShown] = useState({ policy });
  const [resolving, setResolving] = useState(false);
  useEffect(() => {
    const hex = refHex(policy);
    if (!policy || hex === undefined || !rpc) {
      setShown({ policy });
      setResolving(false);
      return undefined;
    }
    let current = true;
    setResolving(true);
    rpc
      .request('debug.document.inspect', [refArgument(hex)])
      .then(([error, data]) => {
        if (!current) return;
        if (!error && data?.share) setShown({ policy: data.share, inherited: { hex, type: data.type } });
        else setShown({ policy: { ref: hex } });
      })
      .catch((failure) => {
        console.error('Failed to resolve share ref:', failure);
        if (current) setShown({ policy });
      })
      .finally(() => current && setResolving(false));
    return () => {
      current = false;
    };
  }, [policy, rpc]);
  return { shown, resolving };
}

export function DocumentInspector({ hash }) {
  const { dashboard, ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const hex = toHex(hash);
  const [inspection, setInspection] = useState(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [edits, setEdits] = useState([]);
  const [states, setStates] = useState([]);
  const [loadingMore, setLoadingMore] = useState(false);
  const [busy, setBusy] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [results, setResults] = useState(null);
  const loads = useRef(0);

  const load = useCallback(async () => {
    const seq = ++loads.current;
    const link = dashboard.getState().rpc;
    if (!link) {
      setError(failureText('load the document', NOT_CONNECTED));
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    setResults(null);
    try {
      const [failure, data] = await link.request('debug.document.inspect', [Id.fromHex(hex)]);
      if (seq !== loads.current) return;
      if (failure) {
        setError(failureText('load the document', failure));
      } else {
        const normalized = normalizeInspection(data ?? {});
        setInspection(normalized);
        setEdits(normalized.versions?.edits ?? []);
        setStates(normalized.versions?.states ?? []);
      }
    } catch (thrown) {
      if (seq === loads.current) setError(failureText('load the document', thrown));
    }
    if (seq === loads.current) setLoading(false);
  }, [dashboard, hex]);

  useEffect(() => {
    load();
  }, [load]);

  const { shown, resolving } = useEffectiveSharing(inspection?.share, rpc);

  const loadMore = async () => {
    const link = dashboard.getState().rpc;
    if (!link || !inspection) return;
    setLoadingMore(true);
    try {
      const [failure, data] = await link.request('debug.document.edits', [Id.fromHex(hex), EDIT_PAGE, edits.length]);
      if (!failure && Array.isArray(data?.edits)) {
        setEdits((list) => [...list, ...data.edits.map(normalizeEdit)]);
        setStates((list) => [...list, ...(Array.isArray(data.states) ? data.states : [])]);
      }
    } catch {
      // the list stays as it was
    }
    setLoadingMore(false);
  };

  const remove = async (purge) => {
    const { rpc: link, identity } = dashboard.getState();
    if (!link || (!purge && !identity)) return;
    const type = inspection?.type || 'document';
    const yes = await ui.getState().confirm.show(
      purge
        ? { title: 'Purge from Local DB', message: `This permanently removes the ${type} and its children from your local database. It may reappear if re-synced from a peer.`, confirmText: 'Purge', danger: true }
        : { title: 'Delete Document', message: `Are you sure you want to delete this ${type}? You can restore it from Settings → Trash.`, confirmText: 'Delete', danger: true },
    );
    if (!yes) return;
    setBusy(true);
    const [failure] = purge ? await link.request('document.purge', [Id.fromHex(hex)]) : await link.request('document.delete', [identity.uid, Id.fromHex(hex)]);
    setBusy(false);
    if (failure) {
      setError(failureText(purge ? `purge the ${type}` : `delete the ${type}`, failure));
      return;
    }
    ui.getState().modal.pop();
  };

  const signatures = signatureList(inspection?.signatures);

  const verify = async () => {
    const link = dashboard.getState().rpc;
    if (!link || !signatures.length) return;
    setVerifying(true);
    try {
      const [failure, data] = await link.request('debug.document.verify', [Id.fromHex(hex)]);
      if (!failure && Array.isArray(data?.signatures)) setResults(data.signatures);
    } catch (thrown) {
      console.error('Verification failed:', thrown);
    }
    setVerifying(false);
  };

  if (loading || error || !inspection) {
    return (
      <div className={styles.inspector} data-testid="document-inspector">
        <h2 className={styles.heading}>Document Inspector</h2>
        {loading ? <p className={styles.muted}>Loading...</p> : error ? <p className={styles.error} data-testid="inspector-error">{error}</p> : <p className={styles.muted}>Document not found</p>}
      </div>
    );
  }

  const { versions } = inspection;
  const counted = versions ? `${edits.length} / ${versions.editCount}` : undefined;
  const owner = inspection.owner ?? '';

  return (
    <div className={styles.inspector} data-testid="document-inspector">
      <header className={styles.header}>
        <h2 className={styles.heading}>Document Inspector</h2>
        <div className={styles.headerButtons}>
          <button type="button" className="icon-button" title="Refresh" aria-label="Refresh" data-testid="inspector-refresh" onClick={load}>
            <MdRefresh aria-hidden />
          </button>
          <button type="button" className="icon-button" title="Soft delete (recoverable from Trash)" aria-label="Soft delete" data-testid="inspector-delete" disabled={busy} onClick={() => remove(false)}>
            <MdDeleteOutline aria-hidden />
          </button>
          <button type="button" className={`icon-button ${styles.dangerIcon}`} title="Purge from local DB (permanent)" aria-label="Purge" data-testid="inspector-purge" disabled={busy} onClick={() => remove(true)}>
            <MdDeleteForever aria-hidden />
          </button>
        </div>
      </header>

      <div className={styles.overview}>
        <div className={styles.card}>
          <div className={styles.cardLabel}>Type</div>
          <div>
            <span className={styles.tag} data-testid="inspector-type">
              {inspection.type ?? 'untyped'}
            </span>
          </div>
          <div className={styles.cardLabel}>Hash</div>
          <div className={styles.hexLine}>
            <span className="mono">{middle(inspection.hash, 12)}</span>
            <CopyButton text={inspection.hash ?? ''} />
          </div>
          <div className={styles.cardLabel}>Created</div>
          <div>{timeText(inspection.created)}</div>
          {inspection.updated !== inspection.created && (
            <>
              <div className={styles.cardLabel}>Updated</div>
              <div data-testid="inspector-updated">{timeText(inspection.updated)}</div>
            </>
          )}
        </div>
        <div className={styles.card}>
          <div className={styles.cardLabel}>Owner</div>
          <div>{owner && <UidName uid={owner} />}</div>
          <div className={styles.cardLabel}>UID</div>
          <div className={`${styles.hexLine} ${styles.small}`}>
            <span className="mono">{owner ? middle(owner, 8) : '—'}</span>
            <CopyButton text={owner} />
          </div>
        </div>
      </div>

      <Section title="Effective Sharing" open testId="section-effective-sharing">
        <EffectiveSharing shown={shown} resolving={resolving} />
      </Section>

      <Section title="Raw Sharing Policy" open={false} testId="section-raw-sharing">
        {inspection.share ? <JsonTree value={inspection.share} depth={4} /> : <p className={styles.muted}>No sharing policy</p>}
      </Section>

      <Section title="Version History" badge={counted ?? 0} open={false} testId="section-version-history">
        <div className={styles.entry}>
          <div className={styles.editLine}>
            <b>Original</b>
            <span className={styles.muted}>{timeText(inspection.created)}</span>
          </div>
          <JsonTree value={withoutType(versions ? versions.original : inspection.rendered)} depth={5} collapsedKeys={FOLDED} />
        </div>
        {edits.map((edit, i) => (
          <div key={i} className={styles.entry} data-testid="version-entry">
            <EditLine edit={edit} prefix="Edit" />
            <JsonTree value={editOperators(edit)} depth={5} />
            {states[i] !== undefined && states[i] !== null && (
              <div className={styles.resulting}>
                <div className={styles.resultingLabel}>Resulting content</div>
                <JsonTree value={withoutType(states[i])} depth={4} collapsedKeys={FOLDED} />
              </div>
            )}
          </div>
        ))}
        <LoadMore versions={versions} loaded={edits.length} loadingMore={loadingMore} onLoad={loadMore} />
      </Section>

      {edits.length > 0 && (
        <Section title="Edits Only" badge={counted ?? edits.length} open={false} testId="section-edits-only">
          {edits.map((edit, i) => (
            <div key={i} className={styles.entry} data-testid="edit-entry">
              <EditLine edit={edit} prefix={`#${i + 1}`} />
              <JsonTree value={editOperators(edit)} depth={5} />
            </div>
          ))}
          <LoadMore versions={versions} loaded={edits.length} loadingMore={loadingMore} onLoad={loadMore} />
        </Section>
      )}

      <Section title="Signatures" badge={signatures.length} open testId="section-signatures">
        <Signatures hash={inspection.hash} signatures={signatures} results={results} verifying={verifying} onVerify={verify} />
      </Section>

      <Section title="Rendered Content" open={false} testId="section-rendered">
        {inspection.rendered ? <JsonTree value={inspection.rendered} depth={4} collapsedKeys={FOLDED} /> : <p className={styles.muted}>No rendered content</p>}
      </Section>

      <Section title="Raw Content" open={false} testId="section-raw">
        <JsonTree value={inspection.raw} depth={4} collapsedKeys={FOLDED} />
      </Section>
    </div>
  );
}
