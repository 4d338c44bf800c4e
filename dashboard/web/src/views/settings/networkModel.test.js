import { describe, expect, it } from 'vitest';
import { Id } from '../../rpc/id.js';
import { connectionRows, dhtDot, groupConnections, hostName, iceFlagged, iceSlotRows, relayAddressProblem, relayChipLabel, relayDot, relayItems, rowMeta, sendProblems, utpStale } from './networkModel.js';

const id = (n) => new Id(new Uint8Array(32).fill(n));
const hex = (n) => id(n).toString();

describe('connections', () => {
  it('groups by local identity in the order of each group\'s first connection, keeping list order inside', () => {
    const list = [
      { cid: 1, luid: id(2) },
      { cid: 2, luid: id(1) },
      { cid: 3, luid: id(2) },
    ];
    expect(groupConnections(list).map((g) => [g.luid.slice(0, 2), g.connections.map((c) => c.cid)])).toEqual([
      ['02', [1, 3]],
      ['01', [2]],
    ]);
  });

  const names = {
    hostsByUid: new Map([[hex(1), [{ id: hex(5), name: 'laptop' }, { id: hex(6), name: null }]]]),
    thisHostId: hex(6),
    thisHostName: 'desk',
  };
  it.each([
    ['a recorded host with a name', hex(1), hex(5), 'laptop'],
    ['this machine, unnamed under the identity, by its own name', hex(1), hex(6), 'desk'],
    ['this machine under an identity with no recorded hosts', hex(2), hex(6), 'desk'],
    ['another host without a name', hex(1), hex(7), undefined],
    ['no host id', hex(1), undefined, undefined],
  ])('host name: %s', (_, uid, host, expected) => {
    expect(hostName(names, uid, host)).toBe(expected);
  });

  it.each([
    ['outgoing uTP', { outgoing: true, transport: 'UTP' }, 'out · utp'],
    ['incoming without a transport, relayed', { outgoing: false, relay: true }, 'in · tcp · relay'],
  ])('row meta: %s', (_, c, text) => expect(rowMeta(c)).toBe(text));

  it.each([
    ['none', {}, ''],
    ['all three, in order', { outBufferPending: 120, eagain: true, sendNull: true }, 'out buffer 120 B · eagain · send=NULL'],
    ['only a pending buffer', { outBufferPending: 5 }, 'out buffer 5 B'],
  ])('send problems: %s', (_, c, text) => expect(sendProblems(c)).toBe(text));

  it('the detail rows: never pinged, no input time, no address, states missing, and a Send row only with a problem', () => {
    const rows = connectionRows({ outgoing: false, age: 65, bytesIn: 1536, bytesOut: 0, ageSinceLastPing: -1 }, 'Alice (desk)');
    expect(Object.fromEntries(rows.flat())).toEqual({
      Connection: 'incoming · tcp · direct',
      'As identity': 'Alice (desk)',
      Address: '—',
      Connected: '1m 5s',
      Traffic: '1.5 KB in · 0 B out',
      'Last input': '—',
      'Last ping': 'never',
      State: 'transport ? · protocol ?',
    });
    const withProblem = connectionRows({ relay: true, transport: 'tcp', ageSinceLastPing: 4, idleInput: 0, eagain: true }, '');
    expect(Object.fromEntries(withProblem.flat())).toMatchObject({ Connection: 'incoming · tcp · via relay', 'Last ping': '4s ago', 'Last input': '0s ago', Send: 'eagain' });
  });
});

describe('relay and DHT', () => {
  it.each([
    ['no relays', [], { status: 'idle', title: 'No relays configured' }],
    ['one of two connected', [{ connected: true }, { connected: false }], { status: 'ok', title: '1/2 relays connected' }],
    ['none connected', [{ connected: false }], { status: 'bad', title: 'No relays connected' }],
  ])('relay dot: %s', (_, relays, dot) => expect(relayDot(relays)).toEqual(dot));

  it.each([
    ['not loaded', null, { status: 'idle', title: 'DHT status unknown' }],
    ['ready', { state: 'ready' }, { status: 'ok', title: 'DHT: ready' }],
    ['bootstrapping', { state: 'bootstrapping' }, { status: 'bad', title: 'DHT: bootstrapping' }],
    ['without a state', {}, { status: 'bad', title: 'DHT status unknown' }],
  ])('DHT dot: %s', (_, status, dot) => expect(dhtDot(status)).toEqual(dot));

  it('one item per host in the order of first entries, with its indicator', () => {
    const relays = [
      { host: 'b:1', connected: true, uid: id(1) },
      { host: 'a:1', connected: false, uid: id(1) },
      { host: 'b:1', connected: false, uid: id(2) },
      { host: 'c:1', connected: true, uid: id(1) },
    ];
    expect(relayItems(relays).map((i) => [i.host, i.entries.length, i.status, i.title])).toEqual([
      ['b:1', 2, 'warning', 'Partially connected'],
      ['a:1', 1, 'offline', 'Disconnected'],
      ['c:1', 1, 'online', 'All connected'],
    ]);
  });

  it.each([
    ['an own identity by name', { uid: id(1) }, 'Alice'],
    ['another uid by its first 8 digits', { uid: id(3) }, '03030303'],
    ['no uid', {}, ''],
  ])('relay chip: %s', (_, entry, text) => expect(relayChipLabel([{ uid: id(1), name: 'Alice' }], entry)).toBe(text));
});

describe('ICE and uTP slots', () => {
  it.each([
    ['a quiet slot', {}, false],
    ['retrying', { retryCount: 2 }, true],
    ['closing', { pendingClose: true }, true],
  ])('ICE slot flagged: %s', (_, slot, flagged) => expect(iceFlagged(slot)).toBe(flagged));

  it.each([
    ['connected with an agent, old', { state: 'connected', hasIceAgent: true, age: 9999 }, false],
    ['error, new', { state: 'error', hasIceAgent: true, age: 0 }, true],
    ['connecting with an agent at 60', { state: 'connecting', hasIceAgent: true, age: 60 }, false],
    ['connecting with an agent at 61', { state: 'connecting', hasIceAgent: true, age: 61 }, true],
    ['connected without an agent at 30', { state: 'connected', hasIceAgent: false, age: 30 }, false],
    ['connected without an agent at 31', { state: 'connected', hasIceAgent: false, age: 31 }, true],
  ])('uTP slot stale: %s', (_, slot, stale) => expect(utpStale(slot)).toBe(stale));

  it('the slot dialog: no upgrade age, flags in the danger colour, buffered bytes and awaiting accept', () => {
    const rows = iceSlotRows({ initiator: false, state: 'CONNECTING', upgradeState: 'none', age: 17, upgradeAge: -1, retryCount: 2, pendingClose: true, hasUtpSocket: true, awaitingUtpAccept: true, pendingUtpBytes: 300 }).flat();
    const byName = Object.fromEntries(rows.map(([name, value]) => [name, value]));
    expect(byName).toMatchObject({ Role: 'responder', State: 'CONNECTING · upgrade none', Age: '17s', 'uTP socket': 'yes · awaiting accept · 300 B buffered', Flags: 'pending close · retries 2' });
    expect(rows.find(([name]) => name === 'Flags')[2]).toBe('danger');
    const quiet = Object.fromEntries(iceSlotRows({ initiator: true, age: 5, upgradeAge: 0, retryCount: 0 }).flat().map(([n, v]) => [n, v]));
    expect(quiet.Age).toBe('5s · upgrade 0s');
    expect(quiet.Flags).toBeUndefined();
  });
});

describe('relay addresses as typed', () => {
  it.each([
    ['an address and port', '203.0.113.7:40000', null],
    ['behind relay://', 'relay://203.0.113.7:1', null],
    ['the highest port', ' 10.0.0.1:65535 ', null],
    ['port 99999', '1.2.3.4:99999', 'The port must be a number from 1 to 65535.'],
    ['port 0', '1.2.3.4:0', 'The port must be a number from 1 to 65535.'],
    ['a port of text', '1.2.3.4:http', 'The port must be a number from 1 to 65535.'],
    ['no port', '1.2.3.4', 'Add the port after a colon, such as 203.0.113.7:40000.'],
    ['a host name', 'relay.example.org:40000', "Use the relay's numeric address, such as 203.0.113.7:40000: host names are not accepted."],
    ['text', 'hello', "Use the relay's numeric address, such as 203.0.113.7:40000: host names are not accepted."],
    ['a number over 255', '300.2.3.4:80', 'Each of the four numbers of an address is at most 255.'],
    ['three numbers', '1.2.3:80', 'A relay address is four numbers and a port, such as 203.0.113.7:40000.'],
  ])('%s', (_, typed, problem) => {
    expect(relayAddressProblem(typed)).toBe(problem);
  });
});
