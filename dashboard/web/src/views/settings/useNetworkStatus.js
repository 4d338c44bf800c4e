// The relay and DHT state that the settings view keeps while it is shown: loaded at once and
// then polled silently every 5 s, in every tab, for the tab dots and the Relay and DHT tabs.
// Everything here is local to one showing of the view.
import { useCallback, useEffect, useState } from 'react';
import { failureText } from '../../page/errorText.js';

export const STATUS_POLL_MS = 5000;

// Runs one call: [error, data] from the call, a thrown failure counted as an error with its
// own message.
export async function attempt(call) {
  try {
    return await call();
  } catch (failure) {
    return [{ msg: failure?.message }];
  }
}

export function useNetworkStatus(rpc) {
  const [relays, setRelays] = useState([]);
  const [relayInput, setRelayInput] = useState('');
  const [relayLoading, setRelayLoading] = useState(false);
  const [relayError, setRelayError] = useState(null);
  const [relayNames, setRelayNames] = useState([]);
  const [dhtStatus, setDhtStatus] = useState(null);
  const [dhtLoading, setDhtLoading] = useState(false);
  const [dhtError, setDhtError] = useState(null);

  const loadRelays = useCallback(
    async (silent) => {
      if (!rpc) return;
      if (!silent) {
        setRelayLoading(true);
        setRelayError(null);
      }
      const [error, data] = await attempt(() => rpc.vesk('relay.list', []));
      if (error) {
        if (!silent) setRelayError(failureText('load the relay servers', error));
      } else {
        setRelays(Array.isArray(data) ? data : []);
      }
      if (!silent) setRelayLoading(false);
    },
    [rpc],
  );

  const loadDhtStatus = useCallback(
    async (silent) => {
      if (!rpc) return;
      if (!silent) {
        setDhtLoading(true);
        setDhtError(null);
      }
      const [error, data] = await attempt(() => rpc.request('dht.status', []));
      if (error) {
        if (!silent) setDhtError(failureText('read the DHT status', error));
      } else {
        setDhtStatus(data ?? null);
      }
      if (!silent) setDhtLoading(false);
    },
    [rpc],
  );

  useEffect(() => {
    if (!rpc) return undefined;
    attempt(() => rpc.vesk('identity.list', [])).then(([error, data]) => setRelayNames(!error && Array.isArray(data) ? data : []));
    loadRelays(false);
    loadDhtStatus(false);
    const timer = setInterval(() => {
      loadRelays(true);
      loadDhtStatus(true);
    }, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [rpc, loadRelays, loadDhtStatus]);

  return {
    rpc,
    relays,
    relayInput,
    setRelayInput,
    relayLoading,
    relayError,
    setRelayError,
    relayNames,
    dhtStatus,
    dhtLoading,
    dhtError,
    setDhtError,
    loadRelays,
    loadDhtStatus,
  };
}
