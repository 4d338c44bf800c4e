import { describe, expect, it } from 'vitest';
import { Id } from '../../rpc/id.js';
import { documentEntry, documentName, keyText, nameOf, rowFields, temporalFields, timeText, typeLabel } from './schemaModel.js';

const id = (n) => new Id(new Uint8Array(32).fill(n));
const contacts = [{ uid: id(1), name: 'Alice' }];

describe('type descriptions', () => {
  it('labels in English, else the type name', () => {
    expect(typeLabel('note', { meta: { label: { en: 'Note', de: 'Notiz' } } })).toBe('Note');
    expect(typeLabel('identity', { meta: { label: {} } })).toBe('identity');
  });

  it('temporal fields in map order, each labelled in English or by its name', () => {
    const spec = {
      fields: {
        title: { label: { en: 'Title' } },
        signers: { temporal: { table: 'identity_signers', key: 'signerId' } },
        members: { label: { en: 'Members' }, temporal: { table: 'group_members', key: 'uid' } },
      },
    };
    expect(temporalFields(spec)).toEqual([
      { name: 'signers', label: 'signers', table: 'identity_signers', key: 'signerId' },
      { name: 'members', label: 'Members', table: 'group_members', key: 'uid' },
    ]);
    expect(temporalFields({ fields: {} })).toEqual([]);
  });
});

describe('documents', () => {
  it('an entry takes the item\'s hash over the document\'s own', () => {
    expect(documentEntry({ hash: id(9), doc: { name: 'x', hash: 'stale' } })).toEqual({ name: 'x', hash: id(9) });
  });

  it.each([
    ['its name', { name: 'Alice', hash: id(2) }, 'Alice'],
    ['the first 16 digits of its hash', { hash: id(0xab) }, 'abababababababab'],
    ['"Unknown" without either', {}, 'Unknown'],
  ])('listed by %s', (_, entry, text) => expect(documentName(entry)).toBe(text));
});

describe('temporal rows', () => {
  it.each([
    ['a known identity by name', id(1), 'Alice'],
    ['another id by its first 8 digits', id(0x2f), '2f2f2f2f'],
    ['text by its first 12 characters', 'abcdefghijklmnop', 'abcdefghijkl'],
    ['a missing key', undefined, '?'],
  ])('key value: %s', (_, value, text) => expect(keyText(contacts, value)).toBe(text));

  it('names people by id and nothing for no id', () => {
    expect(nameOf(contacts, id(1))).toBe('Alice');
    expect(nameOf(contacts, null)).toBeUndefined();
  });

  it('shows the row\'s own fields, ids in full hex, without bookkeeping keys and the key field', () => {
    const row = { signerId: id(5), pubkey: id(6), name: 'laptop', extra: { a: id(7) }, hash: 'h', docHash: id(8), id: 3, addedAt: 1, addedBy: id(1), removedAt: 2, removedBy: id(1) };
    expect(rowFields(row, 'signerId')).toEqual([
      ['pubkey', id(6).toString()],
      ['name', 'laptop'],
      ['extra', JSON.stringify({ a: id(7).toString() })],
    ]);
  });

  it('writes times as en-US date and time with two-digit hours and minutes', () => {
    const ms = new Date(2025, 2, 4, 9, 7).getTime();
    expect(timeText(ms)).toBe('Mar 4, 2025, 09:07 AM');
  });
});
