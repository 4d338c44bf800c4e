// Onboarding as far as this stage goes: the welcome step that names the first identity, and
// once it exists, the step into the app. Device join and the connect steps build on this.
import { useEffect, useRef, useState } from 'react';
import { MdInfoOutline } from 'react-icons/md';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { useDashboard } from '../../layout/stores.js';

export function NameHint() {
  return (
    <p className="hint">
      <MdInfoOutline aria-hidden /> The name others see when you contact them. You can change it later.
    </p>
  );
}

export function IdentityCreation({ onCreate, onComplete, showConnectStep = false }) {
  const identity = useDashboard((s) => s.identity);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);

  if (showConnectStep && identity) {
    return (
      <main className="onboarding" data-testid="identity-creation">
        <div className="onboarding-card">
          <h1>{'Hi ' + (identity.name ?? '') + '!'}</h1>
          <p className="lead">Your cryptographic identity has been created. Now let's find people to connect with.</p>
          <button type="button" className="primary wide" data-testid="continue-to-app-button" onClick={onComplete}>
            Continue to App
          </button>
        </div>
      </main>
    );
  }

  const submit = async (event) => {
    event.preventDefault();
    if (name.length < 2 || creating) return;
    setCreating(true);
    const created = await onCreate(name);
    if (!created) setCreating(false);
  };

  return (
    <main className="onboarding" data-testid="identity-creation">
      <div className="onboarding-card">
        <div className="brand-mark" aria-hidden>
          V
        </div>
        <h1>Welcome</h1>
        <p className="lead">Choose the name people will know you by. It is the start of your identity on this device.</p>
        <form className="onboarding-form" onSubmit={submit}>
          <input ref={input} type="text" placeholder="Your name" aria-label="Your name" data-testid="identity-alias-input" value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" className="primary" disabled={name.length < 2 || creating} {...actionAttributes('identity.create')}>
            {creating ? 'Creating...' : 'Next'}
          </button>
        </form>
        {name.length === 1 ? <p className="hint warn">Your name needs at least 2 characters</p> : <NameHint />}
      </div>
    </main>
  );
}
