// The one rule for the name of an identity, wherever it is typed: blanks at either end are
// dropped, and what remains has 1 to 255 bytes (UTF-8, as the backend counts). A name field
// stops taking text at the limit; the backend holds to the same rule.

export const NAME_MAX_BYTES = 255;
export const NAME_EMPTY_TEXT = 'Type a name: it cannot be empty or only spaces.';
export const NAME_TOO_LONG_TEXT =
  'That name is too long: a name has at most 255 bytes (fewer letters when they carry accents or come from other scripts).';
export const NAME_LIMIT_TEXT = 'That is as long as a name can be.';

const encoder = new TextEncoder();

export const utf8Length = (text) => encoder.encode(text).length;

// The typed text cut to the limit at a character boundary: what a name field keeps.
export function limitName(text) {
  const value = String(text ?? '');
  if (utf8Length(value) <= NAME_MAX_BYTES) return value;
  let kept = '';
  let bytes = 0;
  for (const character of value) {
    const size = utf8Length(character);
    if (bytes + size > NAME_MAX_BYTES) break;
    kept += character;
    bytes += size;
  }
  return kept;
}

// { name } as it is kept, or { error } with the sentence to show.
export function checkName(text) {
  const name = String(text ?? '').trim();
  if (!name) return { error: NAME_EMPTY_TEXT };
  if (utf8Length(name) > NAME_MAX_BYTES) return { error: NAME_TOO_LONG_TEXT };
  return { name };
}

// The line a name field shows under it: null while nothing needs saying, else
// { text, warn }.
export function nameNote(text) {
  const value = String(text ?? '');
  if (value && !value.trim()) return { text: NAME_EMPTY_TEXT, warn: true };
  if (utf8Length(value) >= NAME_MAX_BYTES) return { text: NAME_LIMIT_TEXT, warn: false };
  return null;
}
