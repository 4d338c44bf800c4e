// Reading a QR code from the camera: one scan at a time, in a full-window overlay, frames
// handed to the WebAssembly reader, which is loaded on the first scan from the page's own
// assets (never from elsewhere). A scan resolves {text}, {cancelled: true} or {error}, and
// always releases the camera.
import './qrScan.css';
import { readStorage, writeStorage } from '../page/storage.js';

export const DEVICE_KEY = 'vesk.qrScanDeviceId';
export const FRAME_MS = 120;
const MAX_SIDE = 1280;
const IDEAL = { width: { ideal: 1920 }, height: { ideal: 1080 } };

let running = false;

// Whether scan buttons are offered: never in the desktop program on Linux, elsewhere when the
// web view can capture a camera.
export function canScanQr(root = globalThis.document?.documentElement, nav = globalThis.navigator) {
  if (root?.getAttribute('data-desktop') === 'true' && root?.getAttribute('data-platform') === 'linux') return false;
  return Boolean(nav?.mediaDevices?.getUserMedia);
}

// Storage that fails only forgets the choice (the helpers never throw).
const storedDevice = () => readStorage(DEVICE_KEY) || null;
const storeDevice = (id) => id && writeStorage(DEVICE_KEY, id);

const short = (id) => String(id ?? '').slice(0, 8);

function cameraError(failure) {
  if (failure?.name === 'NotAllowedError') return 'Camera access was refused. Allow it for Vesk, or paste the code instead.';
  if (failure?.name === 'NotFoundError') return 'No camera found on this device.';
  return 'Camera unavailable: ' + (failure?.message || failure);
}

async function loadReader() {
  const [reader, wasm] = await Promise.all([import('zxing-wasm/reader'), import('zxing-wasm/reader/zxing_reader.wasm?url')]);
  reader.prepareZXingModule({
    overrides: {
      locateFile: (path, prefix) => (path.endsWith('.wasm') ? wasm.default : prefix + path),
    },
  });
  return reader;
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text) el.textContent = text;
  return el;
}

function buildOverlay() {
  const overlay = element('div');
  overlay.id = 'qr-scan-overlay';
  const video = element('video', 'qr-scan-video');
  video.autoplay = true;
  video.playsInline = true;
  video.muted = true;
  const lens = element('div', 'qr-scan-lens');
  const buttons = element('div', 'qr-scan-buttons');
  const switchButton = element('button', 'qr-scan-switch', 'Switch lens');
  const cancelButton = element('button', 'qr-scan-cancel', 'Cancel');
  switchButton.type = 'button';
  cancelButton.type = 'button';
  buttons.append(switchButton, cancelButton);
  overlay.append(video, element('div', 'qr-scan-frame'), element('div', 'qr-scan-hint', 'Point at the QR code on the other screen'), lens, buttons);
  return { overlay, video, lens, switchButton, cancelButton };
}

// The dialog the overlay must sit in to stay above it (an open modal dialog is drawn in the
// top layer), else the page body.
function overlayParent() {
  const dialogs = [...document.querySelectorAll('dialog[open]')];
  return dialogs[dialogs.length - 1] ?? document.body;
}

async function videoInputs(media) {
  const devices = await media.enumerateDevices();
  const inputs = devices.filter((d) => d.kind === 'videoinput');
  console.log('[qr-scan] videoinputs:', inputs.map((d) => ({ id: short(d.deviceId), label: d.label })));
  return inputs;
}

const trackOf = (stream) => stream?.getVideoTracks?.()[0] ?? null;
const capabilitiesOf = (track) => track?.getCapabilities?.() ?? {};
const hasContinuousFocus = (track) => (capabilitiesOf(track).focusMode ?? []).includes('continuous');

async function tune(track) {
  const caps = capabilitiesOf(track);
  const advanced = {};
  for (const mode of ['focusMode', 'exposureMode', 'whiteBalanceMode']) {
    if ((caps[mode] ?? []).includes('continuous')) advanced[mode] = 'continuous';
  }
  if (typeof caps.zoom?.max === 'number' && caps.zoom.max > 1) advanced.zoom = Math.min(2, caps.zoom.max);
  if (!Object.keys(advanced).length) return;
  try {
    await track.applyConstraints({ advanced: [advanced] });
  } catch {
    // the camera keeps its own settings
  }
}

function describeLens(track) {
  const settings = track?.getSettings?.() ?? {};
  const caps = capabilitiesOf(track);
  console.log('[qr-scan] settings:', settings);
  console.log('[qr-scan] capabilities:', caps);
  const focus = settings.focusMode || (Array.isArray(caps.focusMode) && caps.focusMode.length ? caps.focusMode.join('/') : 'af?');
  let text = `${track?.label || 'camera'} · ${settings.width ?? '?'}×${settings.height ?? '?'} · ${focus}`;
  if (settings.zoom !== undefined) text += ' · zoom ' + settings.zoom;
  return text;
}

// One camera scan.
export async function scanQrCode() {
  if (running) return { cancelled: true };
  const media = globalThis.navigator?.mediaDevices;
  if (!media?.getUserMedia) return { error: 'No camera access in this webview.' };
  running = true;

  let stream = null;
  let overlayParts = null;
  let timer = null;
  let settle;
  const result = new Promise((resolve) => {
    settle = resolve;
  });
  let settled = false;
  const finish = (value) => {
    if (settled) return;
    settled = true;
    settle(value);
  };
  const stop = (s) => s?.getTracks().forEach((t) => t.stop());
  const open = (video) => media.getUserMedia({ audio: false, video: { ...IDEAL, ...video } });
  const openPreferred = () => open({ facingMode: { ideal: 'environment' } });
  const show = async (s) => {
    overlayParts.video.srcObject = s;
    try {
      await overlayParts.video.play();
    } catch {
      // autoplay shows the frames all the same
    }
    overlayParts.lens.textContent = describeLens(trackOf(s));
  };

  const run = async () => {
    let reader;
    try {
      reader = await loadReader();
    } catch (failure) {
      finish({ error: 'Scanner failed: ' + (failure?.message ?? failure) });
      return;
    }
    overlayParts = buildOverlay();

    const stored = storedDevice();
    try {
      stream = await open(stored ? { deviceId: { exact: stored } } : { facingMode: { ideal: 'environment' } });
    } catch {
      try {
        stream = await openPreferred();
      } catch (failure) {
        finish({ error: cameraError(failure) });
        return;
      }
    }
    if (settled) return;

    if (!hasContinuousFocus(trackOf(stream))) {
      const inputs = await videoInputs(media);
      const backs = inputs.filter((d) => /back|rear|environment/i.test(d.label));
      const candidates = backs.length ? backs : inputs;
      for (const device of candidates) {
        if (device.deviceId === trackOf(stream)?.getSettings?.().deviceId) continue;
        stop(stream);
        try {
          stream = await open({ deviceId: { exact: device.deviceId } });
        } catch {
          stream = await openPreferred();
          continue;
        }
        if (hasContinuousFocus(trackOf(stream))) {
          console.log('[qr-scan] auto-picked AF lens:', device.label);
          storeDevice(device.deviceId);
          break;
        }
      }
    }
    await tune(trackOf(stream));
    // Cancel works from the moment the overlay is drawn, while the video still starts.
    overlayParts.cancelButton.addEventListener('click', () => finish({ cancelled: true }));
    overlayParent().append(overlayParts.overlay);
    await show(stream);
    if (settled) return;

    overlayParts.switchButton.addEventListener('click', async () => {
      try {
        const inputs = await videoInputs(media);
        if (inputs.length < 2) {
          console.log('[qr-scan] switch: only', inputs.length, 'camera(s) — nothing to switch to');
          overlayParts.lens.textContent = `only ${inputs.length} camera exposed`;
          return;
        }
        const current = trackOf(stream)?.getSettings?.().deviceId;
        const at = inputs.findIndex((d) => d.deviceId === current);
        const next = inputs[(at + 1) % inputs.length];
        console.log('[qr-scan] switching to', next.label || short(next.deviceId));
        stop(stream);
        stream = await open({ deviceId: { exact: next.deviceId } });
        await tune(trackOf(stream));
        await show(stream);
        storeDevice(next.deviceId);
      } catch (failure) {
        console.log('[qr-scan] switch failed:', failure);
        try {
          stream = await openPreferred();
          await show(stream);
        } catch {
          // the overlay stays; Cancel still ends the scan
        }
      }
      if (settled) stop(stream);
    });

    const scratch = document.createElement('canvas');
    const context = scratch.getContext('2d', { willReadFrequently: true });
    let decoding = false;
    timer = setInterval(async () => {
      if (settled) {
        clearInterval(timer);
        return;
      }
      const video = overlayParts.video;
      if (decoding || !video.videoWidth || !video.videoHeight) return;
      decoding = true;
      try {
        const scale = Math.min(1, MAX_SIDE / Math.max(video.videoWidth, video.videoHeight));
        scratch.width = Math.round(video.videoWidth * scale);
        scratch.height = Math.round(video.videoHeight * scale);
        context.drawImage(video, 0, 0, scratch.width, scratch.height);
        const image = context.getImageData(0, 0, scratch.width, scratch.height);
        const found = await reader.readBarcodes(image, { formats: ['QRCode'], tryHarder: true, maxNumberOfSymbols: 1 });
        if (found[0]?.text) {
          clearInterval(timer);
          finish({ text: found[0].text });
        }
      } catch (failure) {
        console.log('[qr-scan] decode error:', failure);
      } finally {
        decoding = false;
      }
    }, FRAME_MS);
  };

  run().catch((failure) => finish({ error: 'Scanner failed: ' + (failure?.message ?? failure) }));
  try {
    return await result;
  } finally {
    clearInterval(timer);
    stop(stream);
    overlayParts?.overlay.remove();
    running = false;
  }
}
