// The Schema tab: the document types the store has registered, the label, description and
// fields of the chosen one, its documents (at most 50), and for a type with temporal fields the
// history of additions and removals of one chosen document. Each document opens in the
// document inspector. It only reads.
import { useEffect, useRef, useState } from 'react';
import { MdInfoOutline } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { actionInfo } from '../../ui/actionRegistry.js';
import { useDashboard, useStores } from '../../layout/stores.js';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { documentEntry, documentName, english, keyText, nameOf, rowFields, schemaSpecs, temporalFields, timeText, typeLabel } from './schemaModel.js';
import styles from './schema.module.css';

export const DOCUMENT_LIMIT = 50;

function History({ field, rows, contacts }) {
  return (
    <section className={styles.historyBlock} data-testid={'temporal-' + field.table}>
      <h4 className={styles.historyHeader}>
        {field.label} <span className={styles.tableName}>{field.table}</span>
      </h4>
      {!rows?.length ? (
        <p className={styles.empty}>No temporal records</p>
      ) : (
        rows.map((row, i) => {
          const removed = row.removedAt !== undefined && row.removedAt !== null;
          const fields = rowFields(row, field.key);
          return (
            <article key={i} className={styles.rowCard} data-state={removed ? 'removed' : 'active'} data-testid="temporal-row">
              <header className={styles.rowHeader}>
                <span className={styles.rowKey}>{keyText(contacts, row[field.key])}</span>
                <span className={styles.stateBadge} data-state={removed ? 'removed' : 'active'}>
                  {removed ? 'removed' : 'active'}
                </span>
              </header>
              {fields.length > 0 && (
                <div className={styles.rowFields}>
                  {fields.map(([name, text]) => (
                    <span key={name} className={styles.rowField}>
                      {name}: <b>{text}</b>
                    </span>
                  ))}
                </div>
              )}
              <div className={styles.timeline}>
                <div>
                  <span className={styles.timelineLabel}>Added</span> {timeText(row.addedAt)}
                  {row.addedBy !== undefined && row.addedBy !== null && <> by {nameOf(contacts, row.addedBy)}</>}
                </div>
                {removed && (
                  <div>
                    <span className={styles.timelineLabel}>Removed</span> {timeText(row.removedAt)}
                    {row.removedBy !== undefined && row.removedBy !== null && <> by {nameOf(contacts, row.removedBy)}</>}
                  </div>
                )}
              </div>
            </article>
          );
        })
      )}
    </section>
  );
}

export function SchemaExplorer() {
  const { ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const contacts = useDashboard((s) => s.contacts);
  const lastUpdate = useDashboard((s) => s.document.lastUpdate);
  const [specs, setSpecs] = useState(() => [...schemaSpecs]);
  const [loadingSpecs, setLoadingSpecs] = useState(schemaSpecs.size === 0);
  const [selectedType, setSelectedType] = useState(null);
  const [documents, setDocuments] = useState([]);
  const [selectedDoc, setSelectedDoc] = useState(null);
  const [loadingDocs, setLoadingDocs] = useState(false);
  const [temporal, setTemporal] = useState({});
  const [loadingTemporal, setLoadingTemporal] = useState(false);
  const seenUpdate = useRef(lastUpdate);

  useEffect(() => {
    if (schemaSpecs.size) {
      setSpecs([...schemaSpecs]);
      setLoadingSpecs(false);
      return;
    }
    if (!rpc) return;
    let current = true;
    setLoadingSpecs(true);
    rpc.request('schema.allCapabilities', []).then(([error, data]) => {
      if (!error && data && typeof data === 'object') {
        for (const [name, spec] of Object.entries(data)) schemaSpecs.set(name, spec);
      }
      if (!current) return;
      setSpecs([...schemaSpecs]);
      setLoadingSpecs(false);
    });
    return () => {
      current = false;
    };
  }, [rpc]);

  const spec = selectedType ? specs.find(([name]) => name === selectedType)?.[1] : undefined;
  const fields = spec ? temporalFields(spec) : [];

  useEffect(() => {
    if (!selectedType || !rpc) return undefined;
    let current = true;
    setSelectedDoc(null);
    setDocuments([]);
    setTemporal({});
    setLoadingDocs(true);
    rpc.request('debug.ds.list', [selectedType, { limit: DOCUMENT_LIMIT }]).then(([error, data]) => {
      if (!current) return;
      if (!error && Array.isArray(data?.items)) setDocuments(data.items.map(documentEntry));
      setLoadingDocs(false);
    });
    return () => {
      current = false;
    };
  }, [selectedType, rpc]);

  // A document that changes or goes away elsewhere (a purge in the inspector) is followed
  // here: the list reloads in place, and a chosen document that is gone is let go.
  useEffect(() => {
    if (seenUpdate.current === lastUpdate) return undefined;
    seenUpdate.current = lastUpdate;
    if (!selectedType || !rpc) return undefined;
    let current = true;
    rpc.request('debug.ds.list', [selectedType, { limit: DOCUMENT_LIMIT }]).then(([error, data]) => {
      if (!current || error || !Array.isArray(data?.items)) return;
      const next = data.items.map(documentEntry);
      setDocuments(next);
      setSelectedDoc((doc) => (doc && next.some((d) => toHex(d.hash) === toHex(doc.hash)) ? doc : null));
    });
    return () => {
      current = false;
    };
  }, [lastUpdate, selectedType, rpc]);

  const selectDocument = async (doc) => {
    setSelectedDoc(doc);
    if (!rpc || !fields.length) return;
    setLoadingTemporal(true);
    const results = {};
    for (const field of fields) {
      const [error, data] = await rpc.request('schema.temporal', [field.table, doc.hash]);
      if (!error && Array.isArray(data)) results[field.table] = data;
    }
    setTemporal(results);
    setLoadingTemporal(false);
  };

  const inspect = (doc) => ui.getState().modal.open(<DocumentInspector hash={doc.hash} />);
  const selectedHex = selectedDoc ? toHex(selectedDoc.hash) : null;

  return (
    <div className={styles.explorer} data-testid="schema-explorer">
      <section>
        <h2 className="section-title">Document types</h2>
        {loadingSpecs ? (
          <p className={styles.empty}>Loading schemas...</p>
        ) : (
          <div className={styles.typeGrid}>
            {specs.map(([name, typeSpec]) => (
              <button key={name} type="button" className={styles.typeButton} data-selected={name === selectedType || undefined} data-testid={'schema-type-' + name} onClick={() => setSelectedType(name)}>
                <span className={styles.typeLabel}>{typeLabel(name, typeSpec)}</span>
                <span className={styles.typeName}>{name}</span>
              </button>
            ))}
          </div>
        )}
      </section>

      {spec && (
        <section className={styles.typeDetail} data-testid="schema-type">
          <h3 className={styles.typeHeading}>{typeLabel(selectedType, spec)}</h3>
          {english(spec.meta?.description) && <p className={styles.description}>{english(spec.meta.description)}</p>}
          <h4 className={styles.subHeading}>Fields</h4>
          {Object.keys(spec.fields ?? {}).length === 0 ? (
            <p className={styles.empty}>No declared fields</p>
          ) : (
            <ul className={styles.fieldList} data-testid="schema-fields">
              {Object.entries(spec.fields ?? {}).map(([name, field]) => (
                <li key={name} className={styles.fieldLine}>
                  <code className={styles.fieldName}>{name}</code>
                  <span className={styles.fieldLabel}>{english(field?.label) || '-'}</span>
                  {field?.temporal && <span className={styles.tableBadge}>{field.temporal.table}</span>}
                </li>
              ))}
            </ul>
          )}

          {fields.length > 0 ? (
            <>
              <h4 className={styles.subHeading}>Temporal History</h4>
              <p className={styles.hint}>Select a document to view additions and removals over time.</p>
            </>
          ) : (
            <>
              <h4 className={styles.subHeading}>Documents</h4>
              <p className={styles.hint}>Open a document in the inspector to see its history, signatures and sharing.</p>
            </>
          )}
          <div className={styles.documentList} data-testid="schema-documents">
            {loadingDocs ? (
              <p className={styles.empty}>Loading documents...</p>
            ) : !documents.length ? (
              <p className={styles.empty}>No documents found</p>
            ) : (
              documents.map((doc) => {
                const hex = toHex(doc.hash) ?? '';
                return (
                  <div key={hex} className={styles.documentRow} data-selected={hex === selectedHex || undefined} data-testid={'schema-doc-' + hex.slice(0, 8)}>
                    <button type="button" className={styles.documentButton} onClick={() => (fields.length ? selectDocument(doc) : inspect(doc))}>
                      <span className={styles.documentName}>{documentName(doc)}</span>
                      <span className={styles.documentHash}>{hex.slice(0, 12)}...</span>
                    </button>
                    <button type="button" className={styles.inspectButton} title={actionInfo('app.inspect').label} aria-label={actionInfo('app.inspect').label} data-testid={'inspect-' + hex.slice(0, 8)} onClick={() => inspect(doc)}>
                      <MdInfoOutline aria-hidden />
                    </button>
                  </div>
                );
              })
            )}
          </div>

          {selectedDoc && fields.length > 0 && (
            <div className={styles.history} data-testid="temporal-history">
              {loadingTemporal ? <p className={styles.empty}>Loading temporal data...</p> : fields.map((field) => <History key={field.table} field={field} rows={temporal[field.table]} contacts={contacts} />)}
            </div>
          )}
        </section>
      )}
    </div>
  );
}
