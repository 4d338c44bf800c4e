// Adding a contact to an own identity: an invite pasted or scanned, a person nearby, a local
// app's request for a contact (the focused dialog), and the camera scan itself, read from a
// fake camera that shows a QR code.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { decode } from 'cbor2';
import QRCode from 'qrcode';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { rpcError, testId } from '../harness/scriptedBackend.js';
import { ALICE, hex, inviteOf, peopleBackend } from './peopleFixture.js';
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

const card = '[data-testid=identity-card-01010101]';
const sends = (backend) => backend.coreCallsOf('identity.contact.request.send').map((c) => c.args);

async function openAddContact(core = {}, options = {}) {
  const backend = peopleBackend({ core: { 'identity.contact.request.send': () => true, ...core } });
  ({ page } = await openApp(browser, { backend, waitFor: card, ...options }));
  await page.click(`${card} ~ div [data-testid=card-add-contact]`);
  await page.waitForSelector('[data-testid=add-contact]');
  return backend;
}

describe('an invite pasted into "Their code"', () => {
  it('sends the request with the core\'s arguments, says so and closes', async () => {
    const backend = await openAddContact();
    const invite = inviteOf({ name: 'Dana' });
    await page.fill('[data-testid=add-contact-paste]', invite);
    await page.waitForSelector('[data-testid=toast-success] >> text=Contact request sent to Dana');
    const [[luid, cert, meta]] = sends(backend);
    expect(hex(luid)).toBe(hex(ALICE));
    expect(cert).toEqual(parseBundle(invite).cert);
    expect(decode(meta)).toEqual({ type: 'contact' });
    await page.waitForSelector('[data-testid=add-contact]', { state: 'detached' });
  });

  it.each([
    ['a join code', inviteOf({ kind: 'join', code: '123456' }), 'That code is for signing in a new device — use “Sign in with another device” instead.'],
    ['part of a code', inviteOf().slice(0, 40), 'Not a valid Vesk code.'],
    ['a code without a reachable address', inviteOf({ transports: [] }), 'This invite carries no reachable address — ask them to share a new one once their device shows a relay connection.'],
  ])('recognises %s and sends nothing', async (_, text, message) => {
    const backend = await openAddContact();
    await page.fill('[data-testid=add-contact-paste]', text);
    expect(await page.textContent('[data-testid=add-contact-error]')).toBe(message);
    expect(sends(backend)).toEqual([]);
  });

  it('a request the core refuses shows its reason and keeps the dialog', async () => {
    await openAddContact({ 'identity.contact.request.send': () => { throw rpcError(351, 'No transports available.'); } });
    await page.fill('[data-testid=add-contact-paste]', inviteOf());
    await page.waitForSelector('[data-testid=toast-error] >> text=Could not send the request to Dana. Their code carries no address this device can reach.');
    expect(await page.isVisible('[data-testid=add-contact]')).toBe(true);
  });
});

describe('nearby', () => {
  it('a request the core refuses is not marked sent; one it takes is', async () => {
    let refuse = true;
    const backend = await openAddContact({
      'nearby.contactRequest': () => {
        if (refuse) throw rpcError(304, 'Nearby entry not found.');
        return true;
      },
    });
    const row = '[data-testid=add-contact-nearby] >> text=Frank';
    await page.waitForSelector(row);
    await page.click('[data-testid=add-contact-nearby] button');
    await page.waitForSelector('[data-testid=toast-error] >> text=Could not send the request to Frank. Check that they are still on this network and try again.');
    await page.waitForSelector('[data-testid=add-contact-nearby] button:not([disabled]) >> text=Send request');
    refuse = false;
    await page.click('[data-testid=add-contact-nearby] button');
    await page.waitForSelector('[data-testid=add-contact-nearby] >> text=Request sent ✓');
    const calls = backend.coreCallsOf('nearby.contactRequest').map((c) => c.args.map(hex));
    expect(calls).toEqual([[hex(ALICE), hex(testId(50)), hex(testId(51))], [hex(ALICE), hex(testId(50)), hex(testId(51))]]);
  });
});

describe('a local app asking for a contact', () => {
  it('opens the dialog by itself, waits for the person to accept, then answers the app', async () => {
    const backend = peopleBackend({ core: { 'identity.contact.request.send': () => true } });
    ({ page } = await openApp(browser, { backend, waitFor: card }));
    backend.signal('admin.request', { id: 9, appId: testId(70), requestType: 'identity.contact', appName: 'Chat', access: { uid: ALICE } });
    await page.waitForSelector('[data-testid=admin-focus-banner] >> text=Adding a contact to Alice for Chat.');
    await page.waitForSelector('[data-testid=add-contact]');
    await page.fill('[data-testid=add-contact-paste]', inviteOf({ name: 'Dana', uid: testId(40) }));
    await page.waitForSelector('[data-testid=add-contact-waiting] >> text=Waiting for Dana to accept…');
    expect(backend.coreCallsOf('admin.response')).toEqual([]);

    const alice = backend.state.identities[0];
    alice.contacts = [...alice.contacts, testId(40)];
    backend.state.identities.push({ uid: testId(40), name: 'Dana', privkey: false });
    backend.signal('identity');
    await page.waitForSelector('[data-testid=add-contact-waiting]', { state: 'detached' });
    expect(backend.coreCallsOf('admin.response').map((c) => c.args)).toEqual([[9, true]]);
    await page.waitForSelector('[data-testid=admin-focus-banner]', { state: 'detached' });
  });
});

// A Y4M video of a few frames showing `text` as a QR code (a blank page for null), for
// Chromium's fake camera.
function qrVideo(text, dir) {
  const width = 640;
  const height = 480;
  const qr = text === null ? null : QRCode.create(text, { errorCorrectionLevel: 'M' });
  const size = qr ? qr.modules.size : 0;
  const scale = Math.floor(440 / (size + 8)) || 1;
  const left = Math.floor((width - size * scale) / 2);
  const top = Math.floor((height - size * scale) / 2);
  const luma = Buffer.alloc(width * height, 235);
  for (let y = 0; y < size * scale; y++) {
    for (let x = 0; x < size * scale; x++) {
      if (qr.modules.get(Math.floor(y / scale), Math.floor(x / scale))) luma[(top + y) * width + left + x] = 16;
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), luma, chroma]);
  const file = join(dir, text === null ? 'blank.y4m' : 'qr.y4m');
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
  return file;
}

describe('scanning an invite with the camera', () => {
  let camera;
  // A camera that sees no code, so that a scan stays open until it is cancelled.
  let blankCamera;
  let dir;
  const invite = inviteOf({ name: 'Dana' });
  const fakeCamera = (video) => launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${video}`]);
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vesk-qr-'));
    camera = await fakeCamera(qrVideo(invite, dir));
    blankCamera = await fakeCamera(qrVideo(null, dir));
  });
  afterAll(async () => {
    await camera?.close();
    await blankCamera?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  // A phone's browser: the scanner is offered there (never in the desktop program on Linux).
  const phone = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36';

  it('reads the code\'s text and sends the request from it, without fetching anything from elsewhere', async () => {
    const backend = peopleBackend({ core: { 'identity.contact.request.send': () => true } });
    ({ page } = await openApp(camera, { backend, waitFor: card, userAgent: phone }));
    const requested = [];
    page.on('request', (r) => requested.push(new URL(r.url()).origin));
    await page.click(`${card} ~ div [data-testid=card-add-contact]`);
    await page.click('[data-testid=add-contact-scan]');
    // The overlay can come and go within a frame or two here: its hint is looked at in
    // the Cancel test, whose camera sees no code.
    await page.waitForSelector('[data-testid=toast-success] >> text=Contact request sent to Dana', { timeout: 20000 });
    expect(sends(backend)[0][1]).toEqual(parseBundle(invite).cert);
    expect(await page.$('#qr-scan-overlay')).toBeNull();
    expect(new Set(requested)).toEqual(new Set(['https://vesk.test']));
  });

  it('Cancel ends the scan: the overlay goes and nothing is sent', async () => {
    const backend = peopleBackend({ core: { 'identity.contact.request.send': () => true } });
    ({ page } = await openApp(blankCamera, { backend, waitFor: card, userAgent: phone }));
    await page.click(`${card} ~ div [data-testid=card-add-contact]`);
    await page.click('[data-testid=add-contact-scan]');
    await page.waitForSelector('#qr-scan-overlay .qr-scan-hint >> text=Point at the QR code on the other screen', { timeout: 20000 });
    await page.click('#qr-scan-overlay .qr-scan-cancel', { timeout: 20000 });
    await page.waitForSelector('#qr-scan-overlay', { state: 'detached' });
    expect(await page.$('[data-testid=add-contact-error]')).toBeNull();
    expect(sends(backend)).toEqual([]);
  });
});
