import { describe, expect, it } from 'vitest';
import { AGAIN_TEXT, DIRECTORY_DOWN_TEXT, NOT_LINKED_TEXT, NOT_RUNNING_TEXT, RELAY_ADDRESS_TEXT, TIMED_OUT_TEXT, failureText, innermost, reasonText } from './errorText.js';
import { NAME_EMPTY_TEXT } from './names.js';

describe('the reason of a failure', () => {
  it.each([
    ['a refused relay address', { code: 500, msg: 'vesk relay.add: rpc error 306: Could not read relay address string.' }, RELAY_ADDRESS_TEXT],
    ['the directory link known down', { code: 500, msg: 'directory.find: io: directory relay not reachable' }, DIRECTORY_DOWN_TEXT],
    ['a directory call that timed out', { code: 500, msg: 'directory.find: request timed out after 15s' }, TIMED_OUT_TEXT],
    ['no core', { code: 500, msg: 'vesk host.get: no kernel attached' }, NOT_RUNNING_TEXT],
    ['the page not linked yet', { code: 7, msg: "We're not connected yet." }, NOT_LINKED_TEXT],
    ['a name the backend refused', { code: 400, msg: NAME_EMPTY_TEXT }, NAME_EMPTY_TEXT],
    ['a thrown error', new Error('boom'), 'Boom. ' + AGAIN_TEXT],
    ['a text nobody knows, its prefixes dropped', { msg: 'vesk app.remove: rpc error 500: failed to write apps db' }, 'Failed to write apps db. ' + AGAIN_TEXT],
    ['nothing at all', undefined, AGAIN_TEXT],
  ])('%s', (_, error, reason) => {
    expect(reasonText(error)).toBe(reason);
    expect(reasonText(error)).not.toMatch(/rpc error|vesk [a-z]+\.|^[a-z]+\.[a-z]+:/);
  });

  it('a failure names what failed first', () => {
    expect(failureText('add the relay', { msg: 'vesk relay.add: rpc error 306: Could not read relay address string.' })).toBe('Could not add the relay. ' + RELAY_ADDRESS_TEXT);
  });

  it.each([
    ['vesk relay.add: rpc error 306: x', 'x'],
    ['identity.rename: the document has the new name', 'the document has the new name'],
    ['directory.publish: io: directory relay not reachable', 'directory relay not reachable'],
    ['Plain text: with a colon', 'Plain text: with a colon'],
  ])('innermost of %j', (raw, inner) => {
    expect(innermost(raw)).toBe(inner);
  });
});
