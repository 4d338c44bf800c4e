// The DHT tab: the state and node counts of the core's DHT, from the settings view's polling.
import { MdRefresh } from 'react-icons/md';
import { ErrorBanner } from './RelayTab.jsx';
import styles from './settings.module.css';

export function DhtTab({ network }) {
  const { dhtStatus, dhtLoading, dhtError, setDhtError, loadDhtStatus } = network;
  const state = dhtStatus?.state;
  const count = (n) => (dhtStatus ? String(n ?? 0) : '-');

  return (
    <div className={styles.stack} data-testid="dht-view">
      <div className={styles.tabHeading}>
        <h2>DHT (Distributed Hash Table)</h2>
        <button type="button" className={styles.smallButton} data-testid="dht-refresh" disabled={dhtLoading} onClick={() => loadDhtStatus(false)}>
          <MdRefresh aria-hidden />
          {dhtLoading ? 'Loading...' : 'Refresh'}
        </button>
      </div>
      {dhtError && <ErrorBanner text={dhtError} onClear={() => setDhtError(null)} testId="dht-error" />}
      <p className={styles.paragraph}>
        DHT enables decentralized peer discovery without relying on a central directory server. Nodes can find each other by announcing their identity and searching for others.
      </p>
      <div className={styles.statusBox} data-testid="dht-status">
        <span className={styles.indicator} data-status={state === 'ready' ? 'online' : 'offline'} title={state || 'Unknown'} />
        <div>
          <div className={styles.statusLine}>Status: {state || 'Unknown'}</div>
          <div className={styles.counters}>
            <span>Good: {count(dhtStatus?.goodNodes)}</span>
            <span>Dubious: {count(dhtStatus?.dubiousNodes)}</span>
            <span>Cached: {count(dhtStatus?.cachedNodes)}</span>
          </div>
        </div>
      </div>
    </div>
  );
}
