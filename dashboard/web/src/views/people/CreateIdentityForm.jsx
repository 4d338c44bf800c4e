// The people view's form for one more identity; on success the new identity opens in the
// identity editor.
import { useEffect, useRef, useState } from 'react';
import { useStores } from '../../layout/stores.js';
import styles from './people.module.css';

export function CreateIdentityForm({ onClose, onCreated, onError }) {
  const { dashboard } = useStores();
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  const trimmed = name.trim();

  const submit = async (event) => {
    event.preventDefault();
    const rpc = dashboard.getState().rpc;
    if (!rpc || !trimmed || creating) return;
    setCreating(true);
    onError(null);
    try {
      const [error, data] = await rpc.request('identity.create', [trimmed]);
      if (error) {
        onError(error.msg || 'Failed to create identity');
        return;
      }
      setName('');
      onCreated(data?.hash);
    } catch (failure) {
      onError(failure?.message || 'Failed to create identity');
    } finally {
      setCreating(false);
    }
  };

  return (
    <form className={styles.createForm} onSubmit={submit}>
      <input ref={input} placeholder="Identity name (e.g., Personal, Work)" aria-label="Identity name" data-testid="identity-name-input" value={name} onChange={(e) => setName(e.target.value)} />
      <button type="submit" className="primary" data-testid="identity-create-submit" disabled={creating || !trimmed}>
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
    </form>
  );
}
