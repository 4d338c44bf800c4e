// The status dot of one host of an identity: this device, reachable through an app, reachable
// as a device, or offline; decided in that order.
import { toHex } from '../../rpc/id.js';

export const HOST_LABELS = {
  self: 'This device',
  peer: 'Online (app reachable)',
  connected: 'Connected (device reachable)',
  offline: 'Offline',
};

// A host map names its id under "hostId", or under "host_id" when that is missing; either an
// id or hex text. Lowercase hex, or undefined.
export function hostIdHex(host) {
  const id = host?.hostId ?? host?.host_id;
  return id === undefined || id === null ? undefined : toHex(id).toLowerCase();
}

export function hostStatus(hex, { localHid, peerHosts, connectedHosts }) {
  if (localHid && hex === localHid) return 'self';
  if (hex && peerHosts?.has(hex)) return 'peer';
  if (hex && connectedHosts?.has(hex)) return 'connected';
  return 'offline';
}

export function hostTooltip(host, status) {
  const label = HOST_LABELS[status];
  return typeof host?.name === 'string' && host.name ? `${host.name} — ${label}` : label;
}
