// Where the document inspector plugs in: panels that offer "Inspect Document" open this slot,
// which shows the inspector the page provides (provideDocumentInspector) for one document
// hash, so that neither side imports the other.
let Inspector = null;

export function provideDocumentInspector(component) {
  Inspector = component;
}

export function DocumentInspectorSlot({ hash }) {
  if (Inspector) return <Inspector hash={hash} />;
  return (
    <div className="dialog-body" data-testid="inspector-unavailable">
      <h2>Document Inspector</h2>
      <p className="view-lead">The document inspector is not available in this build.</p>
      <p>
        <code>{String(hash)}</code>
      </p>
    </div>
  );
}
