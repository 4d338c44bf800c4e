// The settings view: its tabs (Connections, General and, in developer mode, ICE, Relay, DHT
// and Schema), the connection count and the relay and DHT dots on the tabs. Only the selected
// tab's panel is mounted, so each tab's polling runs only while it is selected; the relay and
// DHT state lives here and is polled while the view is shown.
import { useEffect, useState } from 'react';
import { Tab, TabList, TabPanel, Tabs } from 'react-tabs';
import { useDashboard, useStores, useUi } from '../../layout/stores.js';
import { useDeveloperMode } from '../../page/developerMode.js';
import { useNetworkStatus } from './useNetworkStatus.js';
import { dhtDot, relayDot } from './networkModel.js';
import { ConnectionsTab } from './ConnectionsTab.jsx';
import { GeneralTab } from './GeneralTab.jsx';
import { IceTab } from './IceTab.jsx';
import { RelayTab } from './RelayTab.jsx';
import { DhtTab } from './DhtTab.jsx';
import { SchemaExplorer } from '../schema/SchemaExplorer.jsx';
import styles from './settings.module.css';

function Dot({ dot, testId }) {
  return <span className={styles.tabDot} data-status={dot.status} title={dot.title} data-testid={testId} />;
}

export function SettingsView() {
  const { ui } = useStores();
  const rpc = useDashboard((s) => s.rpc);
  const connectionCount = useDashboard((s) => s.connections.list.length);
  const devMode = useDeveloperMode();
  const network = useNetworkStatus(rpc);
  const [selected, setSelected] = useState(0);
  const askedTab = useUi((s) => s.settingsTab);

  const tabs = [
    ['connections', <>Connections <span className={styles.tabCount}>{connectionCount}</span></>, () => <ConnectionsTab />],
    ['general', 'General', () => <GeneralTab />],
  ];
  if (devMode) {
    tabs.push(
      ['ice', 'ICE', () => <IceTab />],
      ['relay', <>Relay <Dot dot={relayDot(network.relays)} testId="relay-dot" /></>, () => <RelayTab network={network} />],
      ['dht', <>DHT <Dot dot={dhtDot(network.dhtStatus)} testId="dht-dot" /></>, () => <DhtTab network={network} />],
      ['schema', 'Schema', () => <SchemaExplorer />],
    );
  }
  const index = selected < tabs.length ? selected : 0;

  useEffect(() => {
    if (!askedTab) return;
    const at = tabs.findIndex(([id]) => id === askedTab);
    if (at >= 0) setSelected(at);
    ui.getState().settingsTabShown();
    // the tab list follows developer mode, which the asking side may just have turned on
  }, [askedTab, devMode]);

  return (
    <div className="view" data-testid="settings-view">
      <header className="view-header">
        <h1>Settings</h1>
        <p className="view-lead">Connections of this device, how Vesk looks, and the network's inner state in developer mode.</p>
      </header>
      <Tabs selectedIndex={index} onSelect={setSelected} className={styles.tabs} selectedTabClassName={styles.tabSelected}>
        <TabList className={styles.tabList}>
          {tabs.map(([id, label]) => (
            <Tab key={id} className={styles.tab} data-testid={id + '-tab'}>
              {label}
            </Tab>
          ))}
        </TabList>
        {tabs.map(([id, , content]) => (
          <TabPanel key={id} className={styles.tabPanel} data-testid={id + '-panel'}>
            {content()}
          </TabPanel>
        ))}
      </Tabs>
    </div>
  );
}
