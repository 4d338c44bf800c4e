// The contacts of the user's identities as the people view lists them: built from the core's
// identity list (entries without a private key), online ones first, then by name in the
// locale's order; an identity shows those its own contact list names.
import { toHex } from '../../rpc/id.js';

export function contactEntries(storeContacts, onlineStatus) {
  const entries = [];
  for (const entry of storeContacts ?? []) {
    if (!entry?.uid || entry.privkey) continue;
    const identity = toHex(entry.uid);
    entries.push({
      veskIdentity: entry,
      identity,
      displayName: entry.name || 'Unknown',
      isOnline: onlineStatus?.get(identity) === true,
    });
  }
  // Array sort is stable: ties keep the store's order.
  return entries.sort((a, b) => Number(b.isOnline) - Number(a.isOnline) || a.displayName.localeCompare(b.displayName));
}

export function contactsOf(sortedEntries, contactSet) {
  if (!contactSet) return [];
  return sortedEntries.filter((entry) => contactSet.has(entry.identity));
}

export function filterContacts(entries, filterText) {
  const needle = (filterText ?? '').toLowerCase();
  if (!needle) return entries;
  return entries.filter((entry) => entry.displayName.toLowerCase().includes(needle));
}

// "1 device", "0 devices": singular only for exactly one.
export const counted = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
