// The dialog of pending device and contact requests: which one it shows, what accepting and
// declining send, a failed accept, and putting requests off.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { rpcError, testId } from '../harness/scriptedBackend.js';
import { contactRequest, hex, joinRequest, peopleBackend } from './peopleFixture.js';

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

// The backend decides a request by taking it off its list, as the dashboard does.
function decidingBackend(requests, decide = () => true) {
  const backend = peopleBackend({
    requests,
    methods: {
      'request.accept': ([hash]) => decideOne(hash, 'accepted'),
      'request.decline': ([hash]) => decideOne(hash, 'declined'),
    },
  });
  const decideOne = (hash, status) => {
    const answer = decide(hash, status);
    backend.state.requests = backend.state.requests.filter((r) => hex(r.hash) !== hex(hash));
    return answer;
  };
  return backend;
}

const decided = (backend, method) => backend.callsOf(method).map((c) => hex(c.args[0]));

describe('request dialog', () => {
  it('shows the join request first, and accepting it adds the device', async () => {
    const backend = decidingBackend([contactRequest, joinRequest]);
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=join-request]' }));
    expect(await page.textContent('[data-testid=join-request]')).toContain('Pixel 8 wants to sign in as Alice.');
    expect(await page.textContent('[data-testid=join-request-fingerprint]')).toBe('K7QX-M2PA');
    await page.click('[data-testid=join-request-accept]');
    await page.waitForSelector('[data-testid=toast-success] >> text=Device added to Alice');
    expect(decided(backend, 'request.accept')).toEqual([hex(joinRequest.hash)]);
    await page.waitForSelector('[data-testid=contact-request] >> text=Erin wants to connect with Alice.');
  });

  it('a failed accept shows its error, no success, and keeps the request', async () => {
    const backend = peopleBackend({ requests: [joinRequest], methods: { 'request.accept': () => { throw rpcError(409, 'Request already decided'); } } });
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=join-request]' }));
    await page.click('[data-testid=join-request-accept]');
    await page.waitForSelector('[data-testid=request-error] >> text=Request already decided');
    expect(await page.$('[data-testid=toast-success]')).toBeNull();
    expect(await page.isEnabled('[data-testid=join-request-accept]')).toBe(true);
  });

  it('declining sends the request\'s hash and shows no toast', async () => {
    const backend = decidingBackend([contactRequest]);
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=contact-request]' }));
    await page.click('[data-testid=contact-request-decline]');
    await page.waitForSelector('dialog[data-testid=request-dialog]:not([open])', { state: 'attached' });
    expect(decided(backend, 'request.decline')).toEqual([hex(contactRequest.hash)]);
    expect(await page.$('[data-testid=toast-success]')).toBeNull();
  });

  it('Later puts a request off until the page reloads, and a new one opens the dialog again', async () => {
    const unknown = { ...joinRequest, hash: testId(34), luid: testId(99), device: undefined, fingerprint: undefined };
    const backend = peopleBackend({ requests: [unknown] });
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=join-request]' }));
    expect(await page.textContent('[data-testid=join-request]')).toContain('A device wants to sign in as your identity.');
    expect(await page.textContent('[data-testid=join-request-fingerprint]')).toBe('(unknown)');
    await page.click('[data-testid=request-later]');
    await page.waitForSelector('dialog[data-testid=request-dialog]:not([open])', { state: 'attached' });
    // still pending: listed on its card
    backend.state.requests.push(contactRequest);
    backend.signal('contactRequest');
    await page.waitForSelector('[data-testid=contact-request]');
    expect(await page.textContent('[data-testid=identity-card-01010101] ~ div [data-testid=pending-request] >> nth=0')).toContain('Erin');
    await page.reload();
    await page.waitForSelector('[data-testid=join-request]');
  });
});
