// What the apps view derives from the app list and the identity list: granted identity names,
// the split of own identities into granted and not, peer labels, and the visibility modes.
import { toHex } from '../../rpc/id.js';

export const MODES = [
  ['none', 'No contacts'],
  ['all', 'All contacts'],
  ['allow', 'Whitelist'],
  ['deny', 'Blacklist'],
];

export const NO_SETTINGS = { mode: 'none', contacts: [] };

const short = (hex) => hex.slice(0, 8) + '…';

// The granted identities of a non-admin app as one text.
export function grantedNames(app, contacts) {
  const ids = Array.isArray(app.identities) ? app.identities : [];
  if (!ids.length) return 'no identities';
  return ids.map((id) => contacts.find((c) => toHex(c.uid) === toHex(id))?.name || short(toHex(id))).join(', ');
}

// Own identities in list order, split by whether the app holds them.
export function splitIdentities(app, contacts) {
  const granted = new Set((app.identities ?? []).map(toHex));
  const own = contacts.filter((c) => c.privkey);
  return { granted: own.filter((c) => granted.has(toHex(c.uid))), ungranted: own.filter((c) => !granted.has(toHex(c.uid))) };
}

export function peerLabel(peer, contacts, hostNames) {
  const ruid = toHex(peer.ruid);
  const rhid = toHex(peer.rhid);
  const remote = (ruid && contacts.find((c) => toHex(c.uid) === ruid)?.name) || (ruid ? ruid.slice(0, 8) : '?') + '…';
  const host = (rhid && hostNames.get(rhid)) || (rhid ? rhid.slice(0, 6) : '?');
  return `${remote}:${host}`;
}

export function toggleContact(settings, uid) {
  const hex = toHex(uid);
  const list = settings?.contacts ?? [];
  const next = list.some((c) => toHex(c) === hex) ? list.filter((c) => toHex(c) !== hex) : [...list, uid];
  return { mode: settings?.mode ?? 'none', contacts: next };
}
