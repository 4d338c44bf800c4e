import { describe, expect, it } from 'vitest';
import { Id } from '../../rpc/id.js';
import { grantedNames, peerLabel, splitIdentities, toggleContact } from './appsModel.js';

const id = (n) => new Id(new Uint8Array(32).fill(n));
const contacts = [
  { uid: id(1), name: 'Alice', privkey: true },
  { uid: id(2), name: 'Bob', privkey: false },
  { uid: id(3), name: 'Work', privkey: true },
  { uid: id(4), name: 'Home', privkey: true },
];

describe('apps', () => {
  it.each([
    ['no grants', [], 'no identities'],
    ['known and unknown grants in order', [id(3), id(0x7e)], 'Work, 7e7e7e7e…'],
  ])('granted names: %s', (_, identities, text) => expect(grantedNames({ identities }, contacts)).toBe(text));

  it('splits the own identities, in list order, by the app\'s grants; contacts are never offered', () => {
    const { granted, ungranted } = splitIdentities({ identities: [new Uint8Array(32).fill(4), id(2)] }, contacts);
    expect(granted.map((c) => c.name)).toEqual(['Home']);
    expect(ungranted.map((c) => c.name)).toEqual(['Alice', 'Work']);
  });

  it.each([
    ['a contact on a named host', { ruid: id(2), rhid: id(9) }, 'Bob:desktop'],
    ['a stranger on an unnamed host', { ruid: id(0x5a), rhid: id(0x6b) }, '5a5a5a5a…:6b6b6b'],
    ['a peer without ids', {}, '?…:?'],
  ])('peer label: %s', (_, peer, text) => expect(peerLabel(peer, contacts, new Map([[id(9).toString(), 'desktop']]))).toBe(text));

  it('toggling a contact appends it or takes it out, keeping the mode', () => {
    const shown = (settings) => ({ mode: settings.mode, contacts: settings.contacts.map((c) => c.toString()) });
    const once = toggleContact({ mode: 'allow', contacts: [id(2)] }, id(3));
    expect(shown(once)).toEqual({ mode: 'allow', contacts: [id(2).toString(), id(3).toString()] });
    expect(shown(toggleContact(once, new Id(new Uint8Array(32).fill(2))))).toEqual({ mode: 'allow', contacts: [id(3).toString()] });
    expect(shown(toggleContact(null, id(2)))).toEqual({ mode: 'none', contacts: [id(2).toString()] });
  });
});
