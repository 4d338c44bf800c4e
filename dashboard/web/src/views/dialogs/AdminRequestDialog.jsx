// A local app asks which identity to use: the user picks one of the own identities, and the
// app is granted it; Cancel answers the app with a refusal. The dialog acts on the request it
// was opened for, whatever arrives after it.
import { useState } from 'react';
import { MdInfoOutline } from 'react-icons/md';
import { toHex } from '../../rpc/id.js';
import { accessSummary } from '../../store/adminRequestSlice.js';
import { useDashboard, useUi } from '../../layout/stores.js';

export function AdminRequestDialog({ request }) {
  const contacts = useDashboard((s) => s.contacts);
  const admin = useDashboard((s) => s.adminRequest);
  const pop = useUi((s) => s.modal.pop);
  const toast = useUi((s) => s.toast);
  const [busy, setBusy] = useState(false);

  // The dialog closes before it answers: the answer may bring the next request's dialog to
  // the top of the stack, which must stay.
  const cancel = async () => {
    pop();
    await admin.cancel(undefined, request);
  };

  if (request.requestType !== 'identity') {
    return (
      <div className="dialog-body" data-testid="admin-request">
        <p>{'Unknown request type: ' + request.requestType}</p>
        <div className="dialog-actions">
          <button type="button" onClick={cancel}>
            Close
          </button>
        </div>
      </div>
    );
  }

  const own = contacts.filter((c) => c.privkey);
  const pick = async (uid) => {
    if (busy) return;
    setBusy(true);
    pop();
    const failure = await admin.grant(uid, request);
    if (failure) toast.error(failure);
  };

  return (
    <div className="dialog-body" data-testid="admin-request">
      <h2>Who are you?</h2>
      <p className="access-line">
        <MdInfoOutline aria-hidden /> <b>{request.appName}</b> {accessSummary(request.access).summary}.
      </p>
      <div className="option-list">
        {own.map((entry) => (
          <button type="button" key={toHex(entry.uid)} className="option" disabled={busy} onClick={() => pick(entry.uid)}>
            {entry.name}
          </button>
        ))}
      </div>
      <div className="dialog-actions">
        <button type="button" onClick={cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
