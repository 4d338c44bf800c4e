// The schema explorer's readings of the backend's replies: labels in English, temporal fields
// of a type, document entries and their names, the texts of a temporal row, and the page-life
// cache of type descriptions.
import { Id, toHex } from '../../rpc/id.js';

// Type descriptions by name, kept for the life of the page: filled by the first successful
// fetch and never refreshed.
export const schemaSpecs = new Map();

export const english = (texts) => (texts && typeof texts === 'object' ? texts.en : undefined);

export const typeLabel = (name, spec) => english(spec?.meta?.label) || name;

export function temporalFields(spec) {
  return Object.entries(spec?.fields ?? {})
    .filter(([, field]) => field?.temporal)
    .map(([name, field]) => ({ name, label: english(field.label) || name, table: field.temporal.table, key: field.temporal.key }));
}

// A listed item as the explorer keeps it: the document's own keys, its hash the item's.
export const documentEntry = (item) => ({ ...(item.doc ?? {}), hash: item.hash });

export function documentName(entry) {
  if (typeof entry.name === 'string' && entry.name) return entry.name;
  const hex = toHex(entry.hash);
  return hex ? hex.slice(0, 16) : 'Unknown';
}

const isBytes = (v) => v instanceof Id || (ArrayBuffer.isView(v) && !(v instanceof DataView));

// The name of an identity by its id, else the id's first 8 hex digits; nothing for no id.
export function nameOf(contacts, id) {
  if (id === undefined || id === null) return undefined;
  const hex = toHex(id);
  return contacts.find((c) => toHex(c.uid) === hex)?.name || hex.slice(0, 8);
}

// The key value of a temporal row: an id by its owner's name, a text by its first 12
// characters, "?" when missing.
export function keyText(contacts, value) {
  if (value === undefined || value === null) return '?';
  if (isBytes(value)) return nameOf(contacts, value);
  return String(value).slice(0, 12);
}

const HIDDEN = new Set(['hash', 'docHash', 'id', 'addedAt', 'addedBy', 'removedAt', 'removedBy']);

export function valueText(value) {
  if (isBytes(value)) return toHex(value);
  if (value !== null && typeof value === 'object') return JSON.stringify(value, (k, v) => (isBytes(v) ? toHex(v) : v));
  return String(value);
}

// The row's own fields, as [name, text], without the bookkeeping keys and the key field.
export const rowFields = (row, key) =>
  Object.entries(row)
    .filter(([name]) => !HIDDEN.has(name) && name !== key)
    .map(([name, value]) => [name, valueText(value)]);

export function timeText(ms) {
  return new Date(Number(ms)).toLocaleString('en-US', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
