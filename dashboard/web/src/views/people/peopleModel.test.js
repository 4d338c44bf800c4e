import { describe, expect, it } from 'vitest';
import { Id } from '../../rpc/id.js';
import { hostIdHex, hostStatus, hostTooltip } from './hostStatus.js';
import { contactEntries, contactsOf, counted, filterContacts } from './contactEntries.js';

const id = (seed) => new Id(new Uint8Array(32).fill(seed));
const hex = (seed) => id(seed).toString();

describe('host status', () => {
  const state = { localHid: hex(1), peerHosts: new Set([hex(1), hex(2)]), connectedHosts: new Set([hex(2), hex(3)]) };
  it.each([
    ['this device, even when it also announced itself', hex(1), state, 'self'],
    ['an app reachable, even when also connected', hex(2), state, 'peer'],
    ['a device reachable', hex(3), state, 'connected'],
    ['anything else', hex(4), state, 'offline'],
    ['no host is "self" before this device\'s id is known', hex(1), { ...state, localHid: null }, 'peer'],
    ['a host without an id', undefined, state, 'offline'],
  ])('%s', (_, host, s, expected) => {
    expect(hostStatus(host, s)).toBe(expected);
  });

  it.each([
    ['hostId as an id', { hostId: id(5) }, hex(5)],
    ['host_id when hostId is missing', { host_id: id(6) }, hex(6)],
    ['hex text in upper case', { hostId: hex(7).toUpperCase() }, hex(7)],
    ['no id', { name: 'x' }, undefined],
  ])('reads the id from %s', (_, host, expected) => {
    expect(hostIdHex(host)).toBe(expected);
  });

  it('names the host in its tooltip when it has a name', () => {
    expect(hostTooltip({ name: 'laptop' }, 'connected')).toBe('laptop — Connected (device reachable)');
    expect(hostTooltip({}, 'offline')).toBe('Offline');
  });
});

describe('contact entries', () => {
  const store = [
    { uid: id(1), name: 'Own', privkey: true },
    { uid: id(2), name: 'Bob' },
    { uid: id(3), name: '' },
    { uid: id(4), name: 'Zoe' },
    { uid: id(5), name: 'Anna' },
    { name: 'no uid' },
    { uid: id(6), name: 'Bob' },
  ];
  const online = new Map([[hex(4), true], [hex(5), false]]);

  it('leaves out own identities and entries without a uid; online first, then by name, ties in store order', () => {
    const entries = contactEntries(store, online);
    expect(entries.map((e) => [e.displayName, e.isOnline])).toEqual([
      ['Zoe', true],
      ['Anna', false],
      ['Bob', false],
      ['Bob', false],
      ['Unknown', false],
    ]);
    expect(entries[0].veskIdentity).toBe(store[3]);
    expect(entries.slice(2, 4).map((e) => e.identity)).toEqual([hex(2), hex(6)]);
  });

  it('an identity shows the contacts its own list names, and none without a list', () => {
    const entries = contactEntries(store, online);
    expect(contactsOf(entries, new Set([hex(2), hex(9)])).map((e) => e.identity)).toEqual([hex(2)]);
    expect(contactsOf(entries, undefined)).toEqual([]);
  });

  it.each([
    ['', 5],
    ['BO', 2],
    ['unk', 1],
    ['x', 0],
  ])('the filter "%s" keeps %i', (text, n) => {
    expect(filterContacts(contactEntries(store, online), text)).toHaveLength(n);
  });

  it.each([
    [0, 'devices'],
    [1, 'device'],
    [2, 'devices'],
  ])('%i %s', (n, word) => {
    expect(counted(n, 'device')).toBe(`${n} ${word}`);
  });
});
