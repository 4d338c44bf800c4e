// What the settings view and its network tabs derive from the core's lists: connection groups,
// host names, the texts of a connection, the relay and DHT dots, relay items, and the ICE and
// uTP slots that look wrong. Pure functions, so views and tests share them.
import { toHex } from '../../rpc/id.js';
import { formatBytes, formatDuration } from '../../page/format.js';
import { RELAY_EXAMPLE } from '../../page/errorText.js';

export const shortUid = (hex) => (hex ? hex.slice(0, 8) + '…' : '?');

// The name of the identity list entry with this uid, else its first 8 hex digits and "…".
export function nameFrom(contacts, uid, fallback = shortUid) {
  const hex = toHex(uid);
  if (!hex) return '?';
  const entry = contacts.find((c) => toHex(c.uid) === hex);
  return entry?.name || fallback(hex);
}

export const hostIdOf = (host) => toHex(host?.hostId ?? host?.host_id) ?? '';

// Connections grouped by local identity: groups in the order of their first connection.
export function groupConnections(list) {
  const groups = new Map();
  for (const c of list) {
    const key = toHex(c.luid) ?? '';
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(c);
  }
  return [...groups].map(([luid, connections]) => ({ luid, connections }));
}

// The name a host has under an identity: recorded hosts first, then this machine's own name.
export function hostName({ hostsByUid, thisHostId, thisHostName }, uidHex, hostHex) {
  if (!hostHex) return undefined;
  const named = hostsByUid.get(uidHex)?.find((h) => h.id === hostHex && h.name);
  if (named) return named.name;
  if (hostHex === thisHostId && thisHostName) return thisHostName;
  return undefined;
}

export const transportOf = (c) => (c.transport ? String(c.transport).toLowerCase() : 'tcp');

export function rowMeta(c) {
  return `${c.outgoing ? 'out' : 'in'} · ${transportOf(c)}${c.relay ? ' · relay' : ''}`;
}

export const trafficShort = (c) => `${formatBytes(c.bytesIn ?? 0)} / ${formatBytes(c.bytesOut ?? 0)}`;

export function sendProblems(c) {
  const problems = [];
  if (c.outBufferPending > 0) problems.push(`out buffer ${c.outBufferPending} B`);
  if (c.eagain) problems.push('eagain');
  if (c.sendNull) problems.push('send=NULL');
  return problems.join(' · ');
}

// The detail dialog's rows, in groups, for a live connection.
export function connectionRows(c, localLabel) {
  const rows = [
    [
      ['Connection', `${c.outgoing ? 'outgoing' : 'incoming'} · ${transportOf(c)}${c.relay ? ' · via relay' : ' · direct'}`],
      ['As identity', localLabel],
      ['Address', c.remoteAddress || '—'],
    ],
    [
      ['Connected', formatDuration(c.age ?? 0)],
      ['Traffic', `${formatBytes(c.bytesIn ?? 0)} in · ${formatBytes(c.bytesOut ?? 0)} out`],
      ['Last input', c.idleInput === undefined || c.idleInput === null ? '—' : `${c.idleInput}s ago`],
      ['Last ping', c.ageSinceLastPing === undefined || c.ageSinceLastPing === null || c.ageSinceLastPing < 0 ? 'never' : `${c.ageSinceLastPing}s ago`],
      ['State', `transport ${c.transportState ?? '?'} · protocol ${c.protocolState ?? '?'}`],
    ],
  ];
  const problems = sendProblems(c);
  if (problems) rows[1].push(['Send', problems]);
  return rows;
}

export function relayDot(relays) {
  if (!relays.length) return { status: 'idle', title: 'No relays configured' };
  const connected = relays.filter((r) => r.connected).length;
  if (connected) return { status: 'ok', title: `${connected}/${relays.length} relays connected` };
  return { status: 'bad', title: 'No relays connected' };
}

export function dhtDot(status) {
  if (!status) return { status: 'idle', title: 'DHT status unknown' };
  return { status: status.state === 'ready' ? 'ok' : 'bad', title: status.state ? 'DHT: ' + status.state : 'DHT status unknown' };
}

// One item per distinct host, in the order of each host's first entry.
export function relayItems(relays) {
  const items = new Map();
  for (const entry of relays) {
    if (!items.has(entry.host)) items.set(entry.host, []);
    items.get(entry.host).push(entry);
  }
  return [...items].map(([host, entries]) => {
    const connected = entries.filter((e) => e.connected).length;
    if (connected === entries.length) return { host, entries, status: 'online', title: 'All connected' };
    if (connected) return { host, entries, status: 'warning', title: 'Partially connected' };
    return { host, entries, status: 'offline', title: 'Disconnected' };
  });
}

// The label of a relay entry's chip: the own identity's name, else the uid's first 8 digits.
export function relayChipLabel(relayNames, entry) {
  const hex = toHex(entry.uid);
  if (!hex) return '';
  return relayNames.find((n) => toHex(n.uid) === hex)?.name || hex.slice(0, 8);
}

export const iceFlagged = (slot) => Boolean(slot.pendingClose) || slot.retryCount > 0;

export function utpStale(slot) {
  if (slot.state === 'error') return true;
  if (!slot.hasIceAgent && slot.age > 30) return true;
  return slot.state !== 'connected' && slot.age > 60;
}

const yesNo = (v) => (v ? 'yes' : 'no');

// The ICE slot dialog's rows, in groups; a third element marks a row in the danger colour.
export function iceSlotRows(slot) {
  const flags = [];
  if (slot.pendingClose) flags.push('pending close');
  if (slot.retryCount > 0) flags.push(`retries ${slot.retryCount}`);
  let utp = yesNo(slot.hasUtpSocket);
  if (slot.awaitingUtpAccept) utp += ' · awaiting accept';
  if (slot.pendingUtpBytes > 0) utp += ` · ${slot.pendingUtpBytes} B buffered`;
  const second = [
    ['Swapped', `out ${yesNo(slot.outgoingSwapped)} · in ${yesNo(slot.incomingSwapped)}`],
    ['uTP socket', utp],
    ['Relay conn', yesNo(slot.hasRelayConn)],
  ];
  if (flags.length) second.push(['Flags', flags.join(' · '), 'danger']);
  return [
    [
      ['Role', slot.initiator ? 'initiator' : 'responder'],
      ['State', `${slot.state} · upgrade ${slot.upgradeState}`],
      ['Age', `${slot.age}s${slot.upgradeAge >= 0 ? ` · upgrade ${slot.upgradeAge}s` : ''}`],
    ],
    second,
  ];
}

// What is wrong with a relay address as typed, as a sentence, or null when it has the form the
// core takes: four numbers from 0 to 255, a colon and a port from 1 to 65535 ("relay://" in
// front allowed). The core checks again.
export function relayAddressProblem(typed) {
  const text = String(typed ?? '').trim().replace(/^relay:\/\//, '');
  const colon = text.lastIndexOf(':');
  const host = colon < 0 ? text : text.slice(0, colon);
  const port = colon < 0 ? null : text.slice(colon + 1);
  const numbers = host.split('.');
  const numeric = numbers.length === 4 && numbers.every((n) => /^\d{1,3}$/.test(n));
  if (!numeric) {
    return /[a-z]/i.test(host)
      ? `Use the relay's numeric address, such as ${RELAY_EXAMPLE}: host names are not accepted.`
      : `A relay address is four numbers and a port, such as ${RELAY_EXAMPLE}.`;
  }
  if (numbers.some((n) => Number(n) > 255)) return 'Each of the four numbers of an address is at most 255.';
  if (port === null || port === '') return `Add the port after a colon, such as ${RELAY_EXAMPLE}.`;
  if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) return 'The port must be a number from 1 to 65535.';
  return null;
}
