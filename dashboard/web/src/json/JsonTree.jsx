// Shows a decoded CBOR or JSON value unaltered as an indented, colour-coded tree: ids and
// byte arrays as hex, maps beyond the depth limit folded until clicked, and chosen keys
// starting folded.
import { useState } from 'react';
import { Id, toHex } from '../rpc/id.js';
import { CopyButton } from './CopyButton.jsx';

const HEX64 = /^[0-9a-fA-F]{64}$/;

function shortHex(hex) {
  return hex.length > 16 ? hex.slice(0, 8) + '...' + hex.slice(-8) : hex;
}

const isBytes = (v) => v instanceof Id || (ArrayBuffer.isView(v) && !(v instanceof DataView));

function Hex({ hex }) {
  return (
    <span className="json-hex">
      {shortHex(hex)}
      <CopyButton text={hex} />
    </span>
  );
}

function FoldedMap({ value, depth, collapsedKeys }) {
  const [open, setOpen] = useState(false);
  if (open) return <JsonValue value={value} depth={Math.max(depth, 1)} collapsedKeys={collapsedKeys} />;
  return (
    <button type="button" className="json-fold" title="Click to expand" onClick={() => setOpen(true)}>
      {'{...}'}
    </button>
  );
}

function CollapsedKey({ value, depth }) {
  const [open, setOpen] = useState(false);
  if (open) return <JsonValue value={value} depth={depth - 1} collapsedKeys={[]} />;
  const text = Array.isArray(value) ? `[…${value.length}]` : '{…}';
  return (
    <button type="button" className="json-fold" title="Click to expand" onClick={() => setOpen(true)}>
      {text}
    </button>
  );
}

function entriesOf(value) {
  if (value instanceof Map) return [...value.entries()].map(([k, v]) => [String(k), v]);
  return Object.entries(value);
}

function JsonValue({ value, depth, collapsedKeys }) {
  if (value === null || value === undefined) return <span className="json-null">null</span>;
  if (typeof value === 'boolean') return <span className="json-bool">{String(value)}</span>;
  if (typeof value === 'number' || typeof value === 'bigint') return <span className="json-number">{String(value)}</span>;
  if (isBytes(value)) return <Hex hex={toHex(value)} />;
  if (typeof value === 'string') {
    if (HEX64.test(value)) return <Hex hex={value} />;
    return <span className="json-string">"{value}"</span>;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) return <span className="json-punct">[]</span>;
    if (depth <= 0) return <span className="json-punct">[...]</span>;
    return (
      <>
        <span className="json-punct">[</span>
        {value.map((item, i) => (
          <div className="json-line" key={i}>
            <JsonValue value={item} depth={depth - 1} collapsedKeys={collapsedKeys} />
            {i < value.length - 1 && <span className="json-punct">,</span>}
          </div>
        ))}
        <span className="json-punct">]</span>
      </>
    );
  }
  if (typeof value === 'object') {
    const entries = entriesOf(value);
    if (entries.length === 0) return <span className="json-punct">{'{}'}</span>;
    if (depth <= 0) return <FoldedMap value={value} depth={depth} collapsedKeys={collapsedKeys} />;
    return (
      <>
        <span className="json-punct">{'{'}</span>
        {entries.map(([key, item], i) => {
          const folded = collapsedKeys.includes(key) && item !== null && typeof item === 'object' && !isBytes(item);
          return (
            <div className="json-line" key={key}>
              <span className="json-key">{key}</span>
              <span className="json-punct">: </span>
              {folded ? (
                <CollapsedKey value={item} depth={depth} />
              ) : (
                <JsonValue value={item} depth={depth - 1} collapsedKeys={collapsedKeys} />
              )}
              {i < entries.length - 1 && <span className="json-punct">,</span>}
            </div>
          );
        })}
        <span className="json-punct">{'}'}</span>
      </>
    );
  }
  return <span className="json-string">"{String(value)}"</span>;
}

export function JsonTree({ value, depth = 3, collapsedKeys = [] }) {
  return (
    <div className="json-tree" data-testid="json-tree">
      <JsonValue value={value} depth={depth} collapsedKeys={collapsedKeys} />
    </div>
  );
}
