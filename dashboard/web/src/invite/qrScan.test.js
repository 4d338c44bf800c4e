import { describe, expect, it } from 'vitest';
import { canScanQr, scanQrCode } from './qrScan.js';

const root = (marks) => ({ getAttribute: (name) => marks[name] ?? null });
const camera = { mediaDevices: { getUserMedia: () => {} } };

describe('canScanQr', () => {
  it.each([
    ['the desktop program on Linux, even with a camera', { 'data-desktop': 'true', 'data-platform': 'linux' }, camera, false],
    ['the desktop program elsewhere, with a camera', { 'data-desktop': 'true', 'data-platform': 'win32' }, camera, true],
    ['a phone with a camera', {}, camera, true],
    ['a web view without camera capture', {}, { mediaDevices: {} }, false],
    ['a web view without media devices', {}, {}, false],
  ])('%s: %s', (_, marks, nav, expected) => {
    expect(canScanQr(root(marks), nav)).toBe(expected);
  });
});

describe('scanQrCode', () => {
  it('says so when the web view offers no camera', async () => {
    expect(await scanQrCode()).toEqual({ error: 'No camera access in this webview.' });
  });
});
