import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { JsonTree } from './JsonTree.jsx';
import { Id } from '../rpc/id.js';

// The tree's visible text, with copy buttons marked as [copy].
function text(value, props = {}) {
  const html = renderToStaticMarkup(<JsonTree value={value} {...props} />);
  return html
    .replace(/<button[^>]*data-testid="copy-button"[^>]*>.*?<\/button>/g, '[copy]')
    .replace(/<[^>]+>/g, '')
    .replaceAll('&quot;', '"');
}

const hex64 = 'ab'.repeat(32);

describe('JSON tree', () => {
  it.each([
    ['null', null, 'null'],
    ['undefined', undefined, 'null'],
    ['booleans', [true, false], '[true,false]'],
    ['a number', 42, '42'],
    ['text', 'hi', '"hi"'],
    ['64 hex digits anywhere', { a: [hex64] }, '{a: [abababab...abababab[copy]]}'],
    ['63 hex digits stay text', 'a'.repeat(63), `"${'a'.repeat(63)}"`],
    ['64 upper-case hex digits', 'AB'.repeat(32), 'ABABABAB...ABABABAB[copy]'],
    ['a short byte array in full', new Uint8Array([1, 2]), '0102[copy]'],
    ['empty array and map', { a: [], b: {} }, '{a: [],b: {}}'],
  ])('%s', (_, value, expected) => {
    expect(text(value)).toBe(expected);
  });

  it('shows an id and a byte array of the same bytes alike', () => {
    const bytes = new Uint8Array(32).fill(7);
    expect(text(new Id(bytes))).toBe(text(bytes));
    expect(text(bytes)).toBe('07070707...07070707[copy]');
  });

  it.each([
    ['a map beyond the limit folds', { a: { b: { c: 1 } } }, 2, '{a: {b: {...}}}'],
    ['an array beyond the limit cannot open', { a: { b: [1] } }, 2, '{a: {b: [...]}}'],
    ['limit 0 folds the top map', { a: 1 }, 0, '{...}'],
  ])('%s', (_, value, depth, expected) => {
    expect(text(value, { depth })).toBe(expected);
  });

  it('starts chosen keys folded with the array length', () => {
    expect(text({ edits: [1, 2, 3], doc: { x: 1 }, n: 5 }, { collapsedKeys: ['edits', 'doc', 'n'] })).toBe('{edits: […3],doc: {…},n: 5}');
  });
});
