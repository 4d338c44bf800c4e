import { describe, expect, it } from 'vitest';
import { Id } from '../../rpc/id.js';
import { encode } from 'cbor2';
import { claimText, editOperators, hexText, normalizeInspection, refArgument, sharingLines, signatureList, signatureView, utf8Text, verdictText, withoutType } from './inspectorModel.js';

const bytes = (n, len = 32) => new Uint8Array(len).fill(n);
const hex = (n, len = 32) => n.toString(16).padStart(2, '0').repeat(len);

describe('byte fields in any form', () => {
  it.each([
    ['an id', new Id(bytes(0xab)), hex(0xab)],
    ['a byte array', bytes(1, 4), '01010101'],
    ['a list of numbers', [0, 255, 16], '00ff10'],
    ['a map holding the bytes', { type: 'Buffer', data: [1, 2] }, '0102'],
    ['text, unchanged', 'AbC', 'AbC'],
    ['a number, not bytes', 5, undefined],
  ])('hex of %s', (_, value, expected) => expect(hexText(value)).toBe(expected));

  it.each([
    ['bytes', new TextEncoder().encode('device join'), 'device join'],
    ['a 32-byte claim that arrived as an id', new Id(new TextEncoder().encode('x'.repeat(32))), 'x'.repeat(32)],
    ['text', 'as is', 'as is'],
  ])('claim from %s', (_, value, expected) => expect(utf8Text(value)).toBe(expected));

  it.each([
    ['text', new TextEncoder().encode('genesis'), 'genesis'],
    ['the store\'s CBOR claim', encode({ time: 1797541054286, type: 'contact', intent: 'create' }), '{time: 1797541054286, type: "contact", intent: "create"}'],
    ['bytes that are neither', new Uint8Array([0xff, 0x00, 0x9c]), 'ff009c'],
    ['nothing', undefined, undefined],
  ])('a signature\'s claim shown from %s', (_, value, expected) => expect(claimText(value)).toBe(expected));

  it('a signature view: uid and signature as hex, claim as text', () => {
    expect(signatureView({ uid: new Id(bytes(7)), sign: bytes(9, 64), algo: 'ed25519', claim: new TextEncoder().encode('genesis') })).toEqual({ uid: hex(7), sign: hex(9, 64), algo: 'ed25519', claim: 'genesis' });
  });
});

describe('inspection', () => {
  it('turns the hash, the owner and the ids of every edit into hex, leaving what is missing', () => {
    const out = normalizeInspection({ hash: new Id(bytes(1)), owner: null, versions: { edits: [{ hash: new Id(bytes(2)), uid: new Id(bytes(3)), root: new Id(bytes(1)), time: 5 }, { hash: bytes(4) }], editCount: 2 } });
    expect(out.hash).toBe(hex(1));
    expect(out.owner).toBeNull();
    expect(out.versions.edits).toEqual([{ hash: hex(2), uid: hex(3), root: hex(1), time: 5 }, { hash: hex(4) }]);
    expect(out.versions.editCount).toBe(2);
  });

  it.each([
    ['a list', [{ uid: 'a' }], 1],
    ['a map holding the list', { signatures: [{}, {}] }, 2],
    ['nothing', null, 0],
  ])('signatures from %s', (_, value, count) => expect(signatureList(value)).toHaveLength(count));

  it.each([
    [{ valid: true }, 'Valid'],
    [{ valid: false }, 'Invalid'],
    [{}, 'Unknown'],
    [undefined, 'Unknown'],
  ])('verdict %j reads %s', (result, text) => expect(verdictText(result)).toBe(text));

  it.each([
    ['top-level operators only', { uid: 'u', time: 1, $set: { a: 1 }, $inc: { n: 2 }, other: true }, { $set: { a: 1 }, $inc: { n: 2 } }],
    ['the operators of the envelope\'s update', { root: 'r', prev: 'p', uid: 'u', time: 1, update: { $unset: { a: '' }, $delete: true }, hash: 'h', receivedAt: 2 }, { $unset: { a: '' }, $delete: true }],
    ['no operators: whole but for the envelope keys', { uid: 'u', prev: 'p', root: 'r', time: 1, _type: 't', share: {}, write: {}, hash: 'h', depth: 2, note: 'x' }, { note: 'x' }],
  ])('an edit shows %s', (_, edit, shown) => expect(editOperators(edit)).toEqual(shown));

  it('leaves _type out of a document, and anything else alone', () => {
    expect(withoutType({ _type: 'note', a: 1 })).toEqual({ a: 1 });
    expect(withoutType(null)).toBeNull();
  });

  it.each([
    ['a hash as hex', hex(0xcd), new Id(bytes(0xcd))],
    ['upper-case hex', 'CD'.repeat(32), new Id(bytes(0xcd))],
    ['any other text, as it is', 'parent', 'parent'],
  ])('a reference sent as %s', (_, ref, sent) => expect(refArgument(ref)).toEqual(sent));
});

describe('effective sharing', () => {
  const kinds = (shown) => sharingLines(shown).map((l) => l.kind);
  it.each([
    ['no policy', { policy: null }, ['none']],
    ['only self', { policy: { self: true } }, ['self', 'private']],
    ['public', { policy: { public: { license: 'CC-BY' } } }, ['public']],
    ['users and groups', { policy: { users: { [hex(1)]: { license: 'SRL' } }, groups: { [hex(2)]: {} } } }, ['users', 'groups']],
    ['empty users map', { policy: { users: {} } }, ['private']],
    ['inherited from a private document', { policy: { self: true }, inherited: { hex: hex(3), type: 'identity' } }, ['self', 'inherited', 'private']],
    ['a reference that did not resolve', { policy: { ref: hex(3) } }, ['unresolved']],
  ])('%s', (_, shown, expected) => expect(kinds(shown)).toEqual(expected));

  it('carries licences, the inherited type (or "document") and the unresolved reference as hex', () => {
    expect(sharingLines({ policy: { public: { license: 'CC-BY' }, users: { [hex(1)]: { license: 'SRL' } } } })).toEqual([
      { kind: 'public', license: 'CC-BY' },
      { kind: 'users', entries: [{ id: hex(1), license: 'SRL' }] },
    ]);
    expect(sharingLines({ policy: {}, inherited: { hex: hex(3) } })[0]).toEqual({ kind: 'inherited', type: 'document', hex: hex(3) });
    expect(sharingLines({ policy: { ref: new Id(bytes(3)) } })[0]).toEqual({ kind: 'unresolved', ref: hex(3) });
    expect(sharingLines({ policy: { ref: 7 } })[0]).toEqual({ kind: 'unresolved', ref: undefined });
  });
});
