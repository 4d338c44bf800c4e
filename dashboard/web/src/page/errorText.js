// What the page tells the user when a call fails: one sentence that says what failed and what
// to do about it, made here for every view from the backend's error (whose own text names
// operations and codes: "vesk relay.add: rpc error 306: ...", "directory.find: io: ...").
// Views keep the raw error only as a toast's details.
import { NAME_EMPTY_TEXT, NAME_TOO_LONG_TEXT } from './names.js';

export const RELAY_EXAMPLE = '203.0.113.7:40000';
export const RELAY_ADDRESS_TEXT = `A relay address is four numbers and a port from 1 to 65535, such as ${RELAY_EXAMPLE}; host names are not accepted.`;
export const DIRECTORY_DOWN_TEXT =
  "The directory can't be reached from this device right now. Check the network connection, or add people with an invite code or under Nearby instead.";
export const NOT_RUNNING_TEXT = "Vesk's network service is not answering. Quit Vesk and start it again.";
export const NOT_LINKED_TEXT = 'This window is not connected to Vesk yet. Wait a moment and try again.';
export const TIMED_OUT_TEXT = 'No answer came in time. Check the network connection and try again.';
export const BAD_ENTRY_TEXT = "The directory's entry for this person is damaged or not signed by them, so nothing was sent. Ask them for an invite code instead.";
export const AGAIN_TEXT = 'Try again; if it keeps failing, quit Vesk and start it again.';

// The backend's texts that are already sentences for the user.
const AS_SAID = [NAME_EMPTY_TEXT, NAME_TOO_LONG_TEXT];

// The reason, by what the raw text says; first match wins.
const REASONS = [
  [/directory relay not reachable/, DIRECTORY_DOWN_TEXT],
  [/directory relay queue full/, 'The directory is still busy with earlier requests. Wait a moment and try again.'],
  [/request timed out/, TIMED_OUT_TEXT],
  [/no kernel attached|disconnected from vesk-core|No connection\./, NOT_RUNNING_TEXT],
  [/not connected yet/i, NOT_LINKED_TEXT],
  [/Could not read relay address string|Expecting string parameter host/, RELAY_ADDRESS_TEXT],
  [/No method found/, 'This version of Vesk cannot do that yet; a later version may.'],
  [/No transports available/, "Their code carries no address this device can reach. Ask them for a new code once their device shows a relay connection."],
  [/Identity not found|Failed to export identity/, 'This identity is not on this device any more. Refresh the page and try again.'],
  [/document not found/, 'The document is not here any more: it was deleted or purged meanwhile.'],
  [/stale filter/, 'It was changed elsewhere meanwhile. Try again.'],
  [/not published/, 'It is not in the directory.'],
  [/no such entry/, 'The directory has no such entry any more. Search again.'],
  [/entry: /, BAD_ENTRY_TEXT],
];

// The error's own text, whatever shape it came in.
export function rawText(error) {
  if (error === null || error === undefined) return '';
  if (typeof error === 'string') return error;
  if (error.failure) return rawText(error.failure);
  if (typeof error.msg === 'string' && error.msg) return error.msg;
  if (typeof error.message === 'string') return error.message;
  return typeof error === 'object' ? '' : String(error);
}

// The raw text without the names of operations and error codes in front of it.
export function innermost(text) {
  let rest = String(text ?? '').trim();
  for (;;) {
    const next = rest.replace(/^(vesk [\w.]+|[a-z][\w]*(\.[\w]+)+|rpc error -?\d+|io|decode):\s*/i, '');
    if (next === rest) return rest;
    rest = next;
  }
}

const sentence = (text) => {
  const t = text.trim();
  if (!t) return '';
  const capital = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(capital) ? capital : capital + '.';
};

// The reason of a failure as a sentence with what to do.
export function reasonText(error) {
  const raw = rawText(error);
  if (error?.code === 7) return NOT_LINKED_TEXT;
  for (const said of AS_SAID) if (raw.includes(said)) return said;
  for (const [pattern, reason] of REASONS) if (pattern.test(raw)) return reason;
  const inner = sentence(innermost(raw));
  return inner ? `${inner} ${AGAIN_TEXT}` : AGAIN_TEXT;
}

// "Could not <action>. <reason>": action names what failed ("add the relay").
export function failureText(action, error) {
  return `Could not ${action}. ${reasonText(error)}`;
}
