// This device joining an identity of another device, from onboarding: the invite, the code
// field, the request the core sends from a temporary identity, Back, and the end of the join
// once the other device accepts.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { decode } from 'cbor2';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { rpcError, scriptedBackend, testId } from '../harness/scriptedBackend.js';
import { hex, inviteOf } from './peopleFixture.js';
import { parseBundle } from '../../src/invite/bundle.js';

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

const OTHER = testId(44); // the identity on the other device
const joinInvite = (code) => inviteOf({ kind: 'join', name: 'Alice', uid: OTHER, code });
const sends = (backend) => backend.coreCallsOf('identity.contact.request.send').map((c) => c.args);
// The waiting panel shows while the request is still going out ("Sending join
// request..."); this text once the core has taken it.
const SENT = '[data-testid=join-waiting] >> text=/Waiting for .* to accept/';

async function joinStep(core = {}) {
  const backend = scriptedBackend({
    core: { 'identity.contact.request.send': () => true, ...core },
    methods: { 'directory.find': () => backend.state.directory ?? [] },
  });
  ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=identity-creation]' }));
  await page.click('[data-testid=link-existing-identity-button]');
  await page.waitForSelector('[data-testid=join-search]');
  return backend;
}

describe('the code field', () => {
  it('keeps digits only, at most six, and Join waits for all six', async () => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', joinInvite());
    await page.waitForSelector('[data-testid=join-code-view] >> text=via the shared code');
    const field = '[data-testid=join-code-input]';
    await page.type(field, '4a8-2 9x1');
    expect(await page.inputValue(field)).toBe('48291');
    expect(await page.isDisabled('[data-testid=join-send]')).toBe(true);
    await page.type(field, '37');
    expect(await page.inputValue(field)).toBe('482913');
    expect(sends(backend)).toEqual([]);

    await page.click('[data-testid=join-send]');
    await page.waitForSelector('[data-testid=join-own-fingerprint] >> text=ABCD-EFGH');
    const [[tempUid, cert, meta]] = sends(backend);
    expect(hex(tempUid)).toBe(hex(backend.state.identities[0].uid));
    expect(backend.state.identities[0].name).toBe('test-host');
    expect(cert).toEqual(parseBundle(joinInvite()).cert);
    expect(decode(meta)).toEqual({ type: 'join-identity', code: '482913' });
    expect(await page.textContent('[data-testid=join-waiting]')).toContain('Waiting for Alice to accept...');
  });
});

describe('join invites', () => {
  it('one that carries the code is sent at once', async () => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', joinInvite('000042'));
    await page.waitForSelector(SENT);
    expect(decode(sends(backend)[0][2])).toEqual({ type: 'join-identity', code: '000042' });
  });

  it.each([
    ['a contact invite', inviteOf({ kind: 'contact' }), 'That is a contact invite — use People → Add contact from invite.'],
    ['an invite without transport', inviteOf({ kind: 'join', transports: [] }), 'This code carries no reachable address — re-share it from the other device once it shows a relay connection.'],
    ['text that is no code', 'hello', 'Not a valid Vesk code.'],
  ])('%s is refused with its message', async (_, text, message) => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', text);
    expect(await page.textContent('[data-testid=join-paste-error]')).toBe(message);
    expect(backend.coreCallsOf('identity.create')).toEqual([]);
  });

  it('a request the core refuses shows its reason, removes the temporary identity, and Try Again starts over', async () => {
    const backend = await joinStep({ 'identity.contact.request.send': () => { throw rpcError(345, 'Cert data too large.'); } });
    await page.fill('[data-testid=join-bundle-paste]', joinInvite('000042'));
    await page.waitForSelector('[data-testid=join-error] >> text=vesk identity.contact.request.send: rpc error 345: Cert data too large.');
    expect(backend.state.identities).toEqual([]);
    await page.click('[data-testid=join-retry-button]');
    await page.waitForSelector('[data-testid=join-search]');
  });
});

describe('identities found elsewhere', () => {
  it('one nearby is joined through the nearby request with its host', async () => {
    const backend = await joinStep({ 'nearby.list': () => [{ type: 'local', name: 'Alice', ruid: OTHER, rhid: testId(45) }], 'nearby.contactRequest': () => true });
    await page.click('[data-testid=join-nearby-identity] >> text=Alice');
    await page.waitForSelector('[data-testid=join-code-view] >> text=on the local network');
    await page.fill('[data-testid=join-code-input]', '135790');
    await page.press('[data-testid=join-code-input]', 'Enter');
    await page.waitForSelector(SENT);
    const [[tempUid, ruid, rhid, meta]] = backend.coreCallsOf('nearby.contactRequest').map((c) => c.args);
    expect([hex(tempUid), hex(ruid), hex(rhid)]).toEqual([hex(backend.state.identities[0].uid), hex(OTHER), hex(testId(45))]);
    expect(decode(meta)).toEqual({ type: 'join-identity', code: '135790' });
  });

  it('one from the directory is joined with its certificate as the core takes it', async () => {
    const cert = { data: new Uint8Array([0xa1, 0x61, 0x78, 0x01]) };
    const backend = await joinStep();
    backend.state.directory = [{ uid: OTHER, name: 'Alice', cert }];
    await page.fill('[data-testid=join-directory-query]', 'Ali');
    await page.click('[data-testid=join-directory-search]');
    expect(backend.callsOf('directory.find').map((c) => c.args)).toEqual([['Ali']]);
    await page.click('[data-testid=join-directory-identity] >> text=Alice');
    await page.waitForSelector('[data-testid=join-code-view] >> text=via the directory');
    await page.fill('[data-testid=join-code-input]', '246802');
    await page.click('[data-testid=join-send]');
    await page.waitForSelector(SENT);
    const [[, sentCert]] = sends(backend);
    expect(decode(sentCert)).toEqual(cert);
  });
});

describe('Back', () => {
  it('while waiting removes the temporary identity and returns to the welcome step', async () => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', joinInvite('000042'));
    await page.waitForSelector(SENT);
    const temp = backend.state.identities[0].uid;
    await page.click('[data-testid=join-back-button]');
    await page.waitForSelector('[data-testid=identity-alias-input]');
    expect(backend.coreCallsOf('identity.remove').map((c) => hex(c.args[0]))).toEqual([hex(temp)]);
    expect(backend.state.identities).toEqual([]);
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem('vesk.joinTempUids')))).toEqual([hex(temp)]);
  });
});

describe('the other device accepts', () => {
  it('the joined identity becomes ours, the join succeeds and Continue enters the app', async () => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', joinInvite('000042'));
    await page.waitForSelector('[data-testid=join-waiting]');
    // What the core does when the identity comes back: it holds it with this device's signer
    // and drops the temporary identity.
    backend.state.identities = [{ uid: OTHER, name: 'Alice', privkey: true, contacts: [], signers: [], hosts: [] }];
    backend.signal('identity');
    await page.waitForSelector('[data-testid=join-success] >> text=You can now use this device as Alice.');
    await page.click('[data-testid=join-continue-button]');
    await page.waitForSelector('[data-testid=identity-card-2c2c2c2c]');
  });

  it('a rejection ends the wait with its message', async () => {
    const backend = await joinStep();
    await page.fill('[data-testid=join-bundle-paste]', joinInvite('000042'));
    await page.waitForSelector('[data-testid=join-waiting]');
    backend.signal('contactRequest.rejected');
    await page.waitForSelector('[data-testid=join-error] >> text=The other device rejected the request — check the join code and that join mode is still on there.');
  });
});
