// Opening the front end in the browser suite: a fresh page over the production build, with a
// scripted backend behind the web view's shell (or none), its console collected.
import { ORIGIN, newPage } from './browser.js';
import { attachShell } from './shellBridge.js';
import { testId } from '../harness/scriptedBackend.js';

export const people = [
  { uid: testId(1), name: 'Alice', privkey: true, contacts: [testId(2)], signers: [], hosts: [{ hostId: testId(5), name: 'laptop' }, { host_id: testId(6), name: 'phone' }] },
  { uid: testId(2), name: 'Bob', privkey: false },
  { uid: testId(3), name: 'Carol', privkey: false },
];

// backend: a scriptedBackend, or null for a page outside the program's window; storage: local
// storage entries the page finds when it loads.
export async function openApp(browser, { backend = null, colorScheme = 'light', userAgent, clock = false, waitFor, storage } = {}) {
  const page = await newPage(browser, { colorScheme, userAgent });
  if (storage) await page.addInitScript((entries) => Object.entries(entries).forEach(([k, v]) => localStorage.setItem(k, v)), storage);
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const shell = backend ? await attachShell(page, backend) : null;
  if (clock) await page.clock.install();
  await page.goto(ORIGIN + '/');
  if (waitFor) await page.waitForSelector(waitFor);
  return { page, shell, consoleLines, pageErrors };
}

// The page's stores, through the debugging handle the root component leaves on the window.
export function ui(page, body, arg) {
  return page.evaluate(({ body, arg }) => new Function('ui', 'arg', body)(window.__vesk.ui.getState(), arg), { body, arg });
}

// Whether a PNG shows something: the share of pixels that differ from the corner colour,
// and the number of distinct colours, measured by the browser itself.
export async function imageContent(page, png) {
  const dataUrl = 'data:image/png;base64,' + png.toString('base64');
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, img.width, img.height);
    const corner = [data[0], data[1], data[2]];
    let differing = 0;
    const colours = new Set();
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - corner[0]) + Math.abs(data[i + 1] - corner[1]) + Math.abs(data[i + 2] - corner[2]) > 24) differing++;
      if (colours.size < 4096) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    }
    return { width: img.width, height: img.height, differing: differing / (data.length / 4), colours: colours.size };
  }, dataUrl);
}
