// Marks on the root element that desktop-only behaviour keys on: data-desktop and
// data-platform ("darwin", "linux" or "win32").

export function platformMarks(userAgent, platformText) {
  if (/iphone|ipad|ipod|android/i.test(userAgent)) return {};
  const p = String(platformText || '').toLowerCase();
  const platform = p.includes('mac') ? 'darwin' : p.includes('linux') ? 'linux' : 'win32';
  return { desktop: 'true', platform };
}

export function setPlatformMarks(root = document.documentElement, nav = navigator) {
  const marks = platformMarks(nav.userAgent, nav.userAgentData?.platform || nav.platform);
  if (marks.desktop) {
    root.setAttribute('data-desktop', marks.desktop);
    root.setAttribute('data-platform', marks.platform);
  } else {
    root.removeAttribute('data-desktop');
    root.removeAttribute('data-platform');
  }
}

export function isDesktop() {
  return globalThis.document?.documentElement.getAttribute('data-desktop') === 'true';
}

export function platformName() {
  return globalThis.document?.documentElement.getAttribute('data-platform') ?? null;
}
