// The Relay tab: the relay servers the core keeps connections to, one item per server with a
// chip per own identity it serves, and adding and removing servers. Its data is the settings
// view's, which keeps polling it.
import { MdClose, MdRefresh } from 'react-icons/md';
import { actionAttributes } from '../../ui/actionRegistry.js';
import { relayAddressProblem, relayChipLabel, relayItems } from './networkModel.js';
import { RELAY_EXAMPLE, failureText } from '../../page/errorText.js';
import { attempt } from './useNetworkStatus.js';
import styles from './settings.module.css';

export function ErrorBanner({ text, onClear, testId }) {
  return (
    <div className={styles.banner} data-testid={testId}>
      <span className={styles.bannerText}>{text}</span>
      <button type="button" className={styles.bannerClose} aria-label="Dismiss" onClick={onClear}>
        ×
      </button>
    </div>
  );
}

export function RelayTab({ network }) {
  const { rpc, relays, relayInput, setRelayInput, relayLoading, relayError, setRelayError, relayNames, loadRelays } = network;
  const trimmed = relayInput.trim();

  const addRelay = async () => {
    if (!rpc || !trimmed) return;
    setRelayError(null);
    const problem = relayAddressProblem(trimmed);
    if (problem) {
      setRelayError(`Could not add the relay. ${problem}`);
      return;
    }
    const [error] = await attempt(() => rpc.vesk('relay.add', [trimmed]));
    if (error) {
      setRelayError(failureText('add the relay', error));
      return;
    }
    setRelayInput('');
    loadRelays(false);
  };

  const removeRelay = async (host) => {
    if (!rpc) return;
    setRelayError(null);
    const [error] = await attempt(() => rpc.vesk('relay.remove', [host]));
    if (error) {
      setRelayError(failureText(`remove the relay ${host}`, error));
      return;
    }
    loadRelays(false);
  };

  const items = relayItems(relays);

  return (
    <div className={styles.stack} data-testid="relay-view">
      <div className={styles.tabHeading}>
        <h2>Relay Servers</h2>
        <button type="button" className={styles.smallButton} disabled={relayLoading} onClick={() => loadRelays(false)}>
          <MdRefresh aria-hidden />
          {relayLoading ? 'Loading...' : 'Refresh'}
        </button>
      </div>
      {relayError && <ErrorBanner text={relayError} onClear={() => setRelayError(null)} testId="relay-error" />}
      <p className={styles.paragraph}>
        Relay servers help establish connections when direct P2P connections fail due to firewalls or NAT. Your node maintains persistent connections to relay servers to receive incoming connections.
      </p>
      <form
        className={styles.addRow}
        onSubmit={(e) => {
          e.preventDefault();
          addRelay();
        }}
      >
        <input type="text" className={styles.addInput} data-testid="relay-input" value={relayInput} placeholder={`address:port (e.g., ${RELAY_EXAMPLE})`} aria-label="Relay address" spellCheck={false} onChange={(e) => setRelayInput(e.target.value)} />
        <button type="submit" className="primary" {...actionAttributes('settings.relay.add')} disabled={!trimmed}>
          Add Relay
        </button>
      </form>
      {!items.length ? (
        <div className={styles.dashedBox} data-testid="relay-list">
          {relayLoading ? 'Loading...' : 'No relay servers configured'}
        </div>
      ) : (
        <ul className="list" data-testid="relay-list">
          {items.map((item) => (
            <li key={item.host} className={styles.relayItem} data-testid={'relay-' + item.host}>
              <div className={styles.relayLine}>
                <span className={styles.indicator} data-status={item.status} title={item.title} />
                <span className={styles.relayHost}>{item.host}</span>
                <button type="button" className={styles.smallDanger} {...actionAttributes('settings.relay.remove')} onClick={() => removeRelay(item.host)}>
                  <MdClose aria-hidden />
                  Remove
                </button>
              </div>
              <div className={styles.chips}>
                {item.entries.map((entry, i) => (
                  <span key={i} className={styles.chip} title={entry.state}>
                    <span className={styles.chipDot} data-status={entry.connected ? 'ok' : 'bad'} />
                    {relayChipLabel(relayNames, entry)}
                  </span>
                ))}
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
