// The people view's form for one more identity; on success the new identity opens in the
// identity editor.
import { useEffect, useRef, useState } from 'react';
import { useStores } from '../../layout/stores.js';
import { checkName, limitName, nameNote } from '../../page/names.js';
import { failureText } from '../../page/errorText.js';
import { NameHint } from '../onboarding/NameHint.jsx';
import styles from './people.module.css';

export function CreateIdentityForm({ onClose, onCreated, onError }) {
  const { dashboard } = useStores();
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  const checked = checkName(name);
  const note = nameNote(name);

  const submit = async (event) => {
    event.preventDefault();
    const rpc = dashboard.getState().rpc;
    if (!rpc || !checked.name || creating) return;
    setCreating(true);
    onError(null);
    try {
      const [error, data] = await rpc.request('identity.create', [checked.name]);
      if (error) {
        onError(failureText('create the identity', error));
        return;
      }
      setName('');
      onCreated(data?.hash);
    } catch (failure) {
      onError(failureText('create the identity', failure));
    } finally {
      setCreating(false);
    }
  };

  return (
    <form className={styles.createForm} onSubmit={submit}>
      <input ref={input} placeholder="Identity name (e.g., Personal, Work)" aria-label="Identity name" data-testid="identity-name-input" value={name} onChange={(e) => setName(limitName(e.target.value))} />
      <button type="submit" className="primary" data-testid="identity-create-submit" disabled={creating || !checked.name}>
        {creating ? 'Creating...' : 'Create'}
      </button>
      <button
        type="button"
        disabled={creating}
        onClick={() => {
          setName('');
          onClose();
        }}
      >
        Cancel
      </button>
      {note && <NameHint note={note} />}
    </form>
  );
}
