import { describe, expect, it } from 'vitest';
import { NAME_EMPTY_TEXT, NAME_LIMIT_TEXT, NAME_TOO_LONG_TEXT, checkName, limitName, nameNote, utf8Length } from './names.js';

const e255 = 'é'.repeat(127) + 'x'; // 255 bytes

describe('the rule for names', () => {
  it.each([
    ['empty', '', { error: NAME_EMPTY_TEXT }],
    ['spaces', '   ', { error: NAME_EMPTY_TEXT }],
    ['no-break spaces and a tab', '\u00a0\t\u3000', { error: NAME_EMPTY_TEXT }],
    ['one letter', 'A', { name: 'A' }],
    ['blanks around', '  Ann Lee ', { name: 'Ann Lee' }],
    ['255 bytes', e255, { name: e255 }],
    ['256 bytes', e255 + 'y', { error: NAME_TOO_LONG_TEXT }],
    ['HTML, kept as text', '<b>Ann</b>', { name: '<b>Ann</b>' }],
  ])('%s', (_, text, result) => {
    expect(checkName(text)).toEqual(result);
  });
});

describe('a name field stops at the limit', () => {
  it.each([
    ['short text unchanged', 'Ann', 'Ann'],
    ['255 bytes unchanged', e255, e255],
    ['a two-byte letter that would cross the limit is left out', 'é'.repeat(128), 'é'.repeat(127)],
    ['a character outside the basic plane is never split', 'x'.repeat(253) + '😀', 'x'.repeat(253)],
    ['5,000 letters', 'a'.repeat(5000), 'a'.repeat(255)],
  ])('%s', (_, typed, kept) => {
    expect(limitName(typed)).toBe(kept);
    expect(utf8Length(limitName(typed))).toBeLessThanOrEqual(255);
  });
});

describe('the note under a name field', () => {
  it.each([
    ['nothing typed', '', null],
    ['a name', 'Ann', null],
    ['only spaces', '  ', { text: NAME_EMPTY_TEXT, warn: true }],
    ['at the limit', 'a'.repeat(255), { text: NAME_LIMIT_TEXT, warn: false }],
  ])('%s', (_, text, note) => {
    expect(nameNote(text)).toEqual(note);
  });
});
