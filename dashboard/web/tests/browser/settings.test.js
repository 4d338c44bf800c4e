// The settings view over a scripted core: its tabs and their dots, the connections with their
// names, groups and detail dialog, closing a connection, and the ICE, Relay and DHT tabs with
// their errors.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { rpcError } from '../harness/scriptedBackend.js';
import { connection } from '../harness/networkCore.js';
import { ALICE, BOB, viewsBackend } from './viewsFixture.js';

let browser;
let page;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await page?.context().close();
  page = null;
});

async function openSettings(options = {}, { devMode = true } = {}) {
  const fixture = viewsBackend(options);
  const opened = await openApp(browser, { backend: fixture.backend, storage: { 'vesk.devMode': devMode ? '1' : '0' }, waitFor: '[data-testid=people-view]' });
  page = opened.page;
  await page.click('[data-testid=nav-settings]');
  return { ...fixture, ...opened };
}

const text = (selector) => page.textContent(selector);
const tabNames = () => page.$$eval('[data-testid$=-tab]', (tabs) => tabs.map((t) => t.textContent.trim()));

describe('tabs', () => {
  it.each([
    ['"1"', '1', ['Connections 3', 'General', 'ICE', 'Relay', 'DHT', 'Schema']],
    ['"true"', 'true', ['Connections 3', 'General']],
  ])('developer mode stored as %s shows its tabs after a reload', async (_, stored, tabs) => {
    const { backend } = viewsBackend();
    ({ page } = await openApp(browser, { backend, storage: { 'vesk.devMode': stored }, waitFor: '[data-testid=people-view]' }));
    await page.reload();
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=connection-Bob]');
    expect(await tabNames()).toEqual(tabs);
  });

  it('the switch in General shows and hides the diagnostic tabs, and the view starts on Connections again', async () => {
    await openSettings({}, { devMode: false });
    await page.click('[data-testid=general-tab]');
    await page.click('[data-testid=dev-mode-toggle]');
    expect(await tabNames()).toHaveLength(6);
    expect(await page.evaluate(() => localStorage.getItem('vesk.devMode'))).toBe('1');
    await page.click('[data-testid=dev-mode-toggle]');
    expect(await tabNames()).toEqual(['Connections 3', 'General']);
    await page.click('[data-testid=nav-people]');
    await page.click('[data-testid=nav-settings]');
    expect(await page.getAttribute('[data-testid=connections-tab]', 'aria-selected')).toBe('true');
  });

  it.each([
    ['some relays connected, DHT ready', {}, { relay: ['ok', '3/4 relays connected'], dht: ['ok', 'DHT: ready'] }],
    ['no relays, DHT bootstrapping', { network: { relays: [], dht: { state: 'bootstrapping', goodNodes: 0, dubiousNodes: 0, cachedNodes: 0 } } }, { relay: ['idle', 'No relays configured'], dht: ['bad', 'DHT: bootstrapping'] }],
    ['relays all down, DHT unanswered', { network: { relays: [{ host: '192.0.2.9:40000', connected: false, state: 'IDLE', uid: ALICE }] }, methods: { 'dht.status': (args, ctx) => ctx.hold() } }, { relay: ['bad', 'No relays connected'], dht: ['idle', 'DHT status unknown'] }],
  ])('tab dots: %s', async (_, options, dots) => {
    await openSettings(options);
    for (const [name, [status, title]] of Object.entries(dots)) {
      const dot = page.locator(`[data-testid=${name}-dot]`);
      await expect.poll(() => dot.getAttribute('data-status')).toBe(status);
      expect(await dot.getAttribute('title')).toBe(title);
    }
  });
});

describe('connections', () => {
  it('groups by own identity with this machine\'s name, and names each remote with its host where known', async () => {
    await openSettings();
    await page.waitForSelector('[data-testid=connection-Bob] >> text=Bob (bob-desktop)');
    const groups = await page.$$eval('[data-testid^=connection-group-]', (els) => els.map((g) => g.querySelector('h3').textContent));
    expect(groups).toEqual(['Aliceon desk', 'Alice at Workon test-host']);
    expect(await text('[data-testid=connection-Bob]')).toBe('Bob (bob-desktop)out · utp2m 5s18.0 KB / 2.0 KB');
    expect(await text('[data-testid="connection-Carol Montgomery-Vanderbilt"]')).toBe('Carol Montgomery-Vanderbiltin · tcp · relay2h 2m3.2 MB / 890.6 KB');
    expect(await text('[data-testid=connection-Unknown]')).toContain('Unknown');
    expect(await text('[data-testid=connections-tab]')).toBe('Connections 3');
  });

  it('without connections says so and counts 0', async () => {
    await openSettings({ network: { connections: [] } });
    await page.waitForSelector('[data-testid=connections-list] >> text=No active connections');
    expect(await text('[data-testid=connections-tab]')).toBe('Connections 0');
  });

  it('the detail follows the pool index: a closed connection shows "This connection has closed.", a new one in its place shows itself', async () => {
    const { net, backend } = await openSettings();
    await page.waitForSelector('[data-testid^=connection-group-] >> text=on desk');
    await page.click('[data-testid=connection-Bob]');
    const detail = page.locator('[data-testid=connection-detail]');
    await detail.locator('text=Disconnect').waitFor();
    const rows = await detail.locator('dl > div > div').evaluateAll((els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
    expect(Object.fromEntries(rows)).toMatchObject({ Connection: 'outgoing · utp · direct', 'As identity': 'Alice (desk)', Address: '192.168.1.20:38001', 'Last ping': '12s ago', 'Remote host': '07'.repeat(32) });

    net.drop(3);
    await detail.locator('text=This connection has closed.').waitFor();
    expect(await detail.locator('[data-status=gone]').count()).toBe(1);
    expect(await detail.locator('button').count()).toBe(0);

    net.state.connections.push(connection(3, { luid: ALICE, ruid: BOB, remoteAddress: '10.0.0.8:5000', outBufferPending: 120, eagain: true, sendNull: true }));
    backend.signal('connection');
    await detail.locator('text=10.0.0.8:5000').waitFor();
    expect(await detail.textContent()).toContain('Sendout buffer 120 B · eagain · send=NULL');
  });

  it('Disconnect closes the connection at its index and the dialog', async () => {
    const { backend } = await openSettings();
    await page.click('[data-testid=connection-Unknown]');
    await page.click('[data-testid=settings-disconnect]');
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(backend.callsOf('connection.disconnect').map((c) => c.args)).toEqual([[9]]);
    await page.waitForSelector('[data-testid=connection-Unknown]', { state: 'detached' });
  });

  it('a refused disconnect only reaches the console; the dialog stays', async () => {
    const refuse = () => {
      throw rpcError(500, 'connection.disconnect: rpc error 344: Invalid connection index');
    };
    const { consoleLines } = await openSettings({ methods: { 'connection.disconnect': refuse } });
    await page.click('[data-testid=connection-Bob]');
    await page.click('[data-testid=settings-disconnect]');
    await expect.poll(() => consoleLines.find((l) => l.startsWith('Failed to disconnect:'))).toContain('Invalid connection index');
    expect(await page.locator('[data-testid=connection-detail] [data-testid=settings-disconnect]').count()).toBe(1);
  });
});

describe('relay tab', () => {
  const relayTab = async (options) => {
    const opened = await openSettings(options);
    await page.click('[data-testid=relay-tab]');
    return opened;
  };

  it('one item per server with its state and a chip per identity', async () => {
    await relayTab();
    const partial = page.locator('[data-testid="relay-203.0.113.10:40000"]');
    await partial.waitFor();
    expect(await partial.locator('[data-status=warning]').getAttribute('title')).toBe('Partially connected');
    expect(await partial.locator('[title=READY], [title=CONNECTING]').evaluateAll((chips) => chips.map((c) => [c.textContent, c.firstChild.dataset.status]))).toEqual([
      ['Alice', 'ok'],
      ['Alice at Work', 'bad'],
    ]);
    expect(await page.locator('[data-testid="relay-198.51.100.7:40000"] [data-status=online]').getAttribute('title')).toBe('All connected');
  });

  it('adds the trimmed address, by the button or Enter, and clears the field; blanks keep the button off', async () => {
    const { backend } = await relayTab();
    const input = page.locator('[data-testid=relay-input]');
    await input.fill('   ');
    expect(await page.locator('[data-testid=settings-relay-add]').isDisabled()).toBe(true);
    await input.fill('  192.0.2.1:40000  ');
    await page.click('[data-testid=settings-relay-add]');
    await page.waitForSelector('[data-testid="relay-192.0.2.1:40000"]');
    expect(await input.inputValue()).toBe('');
    await input.fill('\t192.0.2.2:40000 ');
    await input.press('Enter');
    await page.waitForSelector('[data-testid="relay-192.0.2.2:40000"]');
    expect(backend.coreCallsOf('relay.add').map((c) => c.args)).toEqual([['192.0.2.1:40000'], ['192.0.2.2:40000']]);
  });

  it('a refused add keeps the text and shows why until ×; remove asks nothing', async () => {
    const { backend } = await relayTab({
      core: {
        'relay.add': () => {
          throw rpcError(306, 'Could not read relay address string.');
        },
      },
    });
    await page.fill('[data-testid=relay-input]', '192.0.2.1:40000');
    await page.click('[data-testid=settings-relay-add]');
    const banner = page.locator('[data-testid=relay-error]');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('Could not add the relay. A relay address is four numbers and a port from 1 to 65535, such as 203.0.113.7:40000; host names are not accepted.');
    expect(await page.inputValue('[data-testid=relay-input]')).toBe('192.0.2.1:40000');
    await banner.locator('button').click();
    await banner.waitFor({ state: 'detached' });

    await page.click('[data-testid="relay-203.0.113.10:40000"] [data-testid=settings-relay-remove]');
    await page.waitForSelector('[data-testid="relay-203.0.113.10:40000"]', { state: 'detached' });
    expect(backend.coreCallsOf('relay.remove').map((c) => c.args)).toEqual([['203.0.113.10:40000']]);
  });

  it('without servers shows the empty box', async () => {
    await relayTab({ network: { relays: [] } });
    await page.waitForSelector('[data-testid=relay-list] >> text=No relay servers configured');
  });
});

describe('DHT tab', () => {
  it.each([
    ['ready', {}, 'online', 'Status: ready', 'Good: 24Dubious: 3Cached: 112'],
    ['no DHT in the core', { network: { dht: { state: 'uninit', goodNodes: 0, dubiousNodes: 0, cachedNodes: 0 } } }, 'offline', 'Status: uninit', 'Good: 0Dubious: 0Cached: 0'],
    ['not loaded yet', { methods: { 'dht.status': (args, ctx) => ctx.hold() } }, 'offline', 'Status: Unknown', 'Good: -Dubious: -Cached: -'],
  ])('%s', async (_, options, indicator, status, counters) => {
    await openSettings(options);
    await page.click('[data-testid=dht-tab]');
    const box = page.locator('[data-testid=dht-status]');
    await box.locator(`text=${status}`).waitFor();
    expect(await box.locator('[data-status]').getAttribute('data-status')).toBe(indicator);
    expect(await box.textContent()).toBe(status + counters);
  });

  it('a failed load shows its message; Refresh asks again', async () => {
    let fail = true;
    const { backend } = await openSettings({
      methods: {
        'dht.status': () => {
          if (fail) throw rpcError(500, 'dht.status: no kernel attached');
          return { state: 'ready', goodNodes: 1, dubiousNodes: 0, cachedNodes: 0 };
        },
      },
    });
    await page.click('[data-testid=dht-tab]');
    await page.waitForSelector("[data-testid=dht-error] >> text=Could not read the DHT status. Vesk's network service is not answering. Quit Vesk and start it again.");
    fail = false;
    await page.click('[data-testid=dht-refresh]');
    await page.waitForSelector('[data-testid=dht-status] >> text=Status: ready');
    expect(await page.locator('[data-testid=dht-error]').count()).toBe(0);
    expect(backend.callsOf('dht.status').length).toBe(2);
  });
});

describe('ICE tab', () => {
  it('counts slots, marks the retrying one and the stale sockets, and its dialog shows the flags', async () => {
    await openSettings();
    await page.click('[data-testid=ice-tab]');
    await page.waitForSelector('[data-testid=utp-slot-7]');
    expect(await text('[data-testid=ice-view] section:first-of-type h3')).toBe('ICE connections2 slots');
    expect(await text('[data-testid=ice-view] section:last-of-type h3')).toBe('uTP sockets3/32');
    expect(await page.getAttribute('[data-testid=ice-slot-3] [data-status]', 'title')).toBe('pending close / retrying');
    expect(await text('[data-testid=ice-slot-3]')).toBe('Alice at Work → 1e1e1e1e…⚠ resp · CONNECTING · none17s');
    expect(await page.getAttribute('[data-testid=ice-slot-0] [data-status]', 'title')).toBe('CONNECTED');
    expect(await text('[data-testid=utp-slot-4]')).toBe('slot 4 · connecting — stale⚠ agent · libutp↑0 ↓075s');
    expect(await page.getAttribute('[data-testid=utp-slot-0] [data-status]', 'title')).toBe('connected');

    await page.click('[data-testid=ice-slot-3]');
    const detail = page.locator('[data-testid=ice-slot-detail]');
    expect(await detail.locator('h2').textContent()).toBe('ICE slot 3 — Alice at Work → 1e1e1e1e…');
    const rows = Object.fromEntries(await detail.locator('dl > div > div').evaluateAll((els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent])));
    expect(rows).toMatchObject({ Role: 'responder', Age: '17s', Flags: 'retries 2', 'Relay conn': 'no' });
  });

  it('one slot reads "1 slot"; none reads "No ICE slots in use."', async () => {
    const { net } = await openSettings({ network: { ice: [] } });
    await page.click('[data-testid=ice-tab]');
    await page.waitForSelector('text=No ICE slots in use.');
    net.state.ice = [{ slot: 1, state: 'READY', upgradeState: 'none', age: 3, upgradeAge: -1, retryCount: 0 }];
    await page.click('[data-testid=general-tab]');
    await page.click('[data-testid=ice-tab]');
    await page.waitForSelector('[data-testid=ice-slot-1]');
    expect(await text('[data-testid=ice-view] section:first-of-type h3')).toBe('ICE connections1 slot');
  });

  it('a core without ice.list says so and asks nothing of uTP', async () => {
    const { backend } = await openSettings({ core: { 'ice.list': undefined } });
    await page.click('[data-testid=ice-tab]');
    await page.waitForSelector('[data-testid=ice-error]');
    expect(await text('[data-testid=ice-error]')).toBe('Could not read the ICE sessions. This version of Vesk cannot do that yet; a later version may.');
    expect(await page.locator('text=No ICE slots in use.').count()).toBe(0);
    expect(backend.coreCallsOf('utp.list')).toEqual([]);
  });
});
