// The labels, descriptions and test ids of the controls that act: one registry, so that a
// control's text, tooltip and test id stay the same wherever it appears. Shortcuts and
// categories are data only; no key is bound to them.

const entry = (id, label, description, shortcut, category) => ({ id, label, description, shortcut, category });

export const actionRegistry = [
  entry('nav.people', 'People', 'View contacts and friend requests', 'g p', 'Navigation'),
  entry('nav.settings', 'Settings', 'App settings and preferences', 'g s', 'Navigation'),
  entry('nav.apps', 'Apps', 'Manage app permissions', 'g a', 'Navigation'),
  entry('contact.add', 'Add Contact', 'Add to contact book', '', 'Contact'),
  entry('contact.view', 'View Contact', 'View contact details', '', 'Contact'),
  entry('contact.sendRequest', 'Send Friend Request', 'Send a friend request to this person', '', 'Contact'),
  entry('contact.acceptRequest', 'Accept Request', 'Accept friend request', '', 'Contact'),
  entry('contact.declineRequest', 'Decline Request', 'Decline friend request', '', 'Contact'),
  entry('contact.remove', 'Remove Contact', 'Remove this contact from your contact list', '', 'Contact'),
  entry('directory.publish', 'Publish', 'Publish your identity to the global directory', '', 'Directory'),
  entry('directory.unpublish', 'Unpublish', 'Remove your identity from the global directory', '', 'Directory'),
  entry('directory.search', 'Search Directory', 'Search for people in the global directory', '', 'Directory'),
  entry('settings.refresh', 'Refresh', 'Refresh data', '', 'Settings'),
  entry('settings.relay.add', 'Add Relay', 'Add a relay server', '', 'Settings'),
  entry('settings.relay.remove', 'Remove Relay', 'Remove a relay server', '', 'Settings'),
  entry('settings.theme.system', 'System Theme', 'Follow system theme preference', '', 'Settings'),
  entry('settings.theme.light', 'Light Theme', 'Use light theme', '', 'Settings'),
  entry('settings.theme.dark', 'Dark Theme', 'Use dark theme', '', 'Settings'),
  entry('settings.disconnect', 'Disconnect', 'Disconnect from a peer', '', 'Settings'),
  entry('identity.create', 'Create Identity', 'Create a new identity document', '', 'Identity'),
  entry('identity.addSigner', 'Add Signer', 'Add a device/signer to this identity', '', 'Identity'),
  entry('identity.removeSigner', 'Remove Signer', 'Remove a device/signer from this identity', '', 'Identity'),
  entry('app.search', 'Search', 'Search contacts', '/', 'App'),
  entry('app.inspect', 'Inspect Document', 'View raw document data (debug)', '', 'Debug'),
  entry('file.upload', 'Upload File', 'Attach a file', '', 'File'),
  entry('file.view', 'View Image', 'Open image viewer', '', 'File'),
  entry('form.submit', 'Submit', 'Submit form', 'Ctrl+Enter', 'Form'),
  entry('form.cancel', 'Cancel', 'Close without saving', 'Escape', 'Form'),
];

const byId = new Map(actionRegistry.map((a) => [a.id, a]));

// An id outside the registry gets a label from its own parts: "identity.requestIntroduction"
// reads "RequestIntroduction identity".
export function actionInfo(id) {
  const known = byId.get(id);
  if (known) return known;
  const parts = id.split('.');
  const last = parts.pop();
  const label = [last.charAt(0).toUpperCase() + last.slice(1), ...parts].join(' ');
  return { id, label, description: '', shortcut: '', category: '' };
}

export function actionAttributes(id) {
  const info = actionInfo(id);
  const attrs = {
    'data-action': id,
    'data-testid': id.replaceAll('.', '-'),
    'aria-label': info.label,
  };
  if (info.description) attrs.title = info.description;
  return attrs;
}
