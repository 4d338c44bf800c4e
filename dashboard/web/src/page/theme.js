// The stored theme ("system", "light" or "dark") and how it reaches the page: "system" leaves
// the choice to the operating system, the others force it through data-theme on the root.
import { readStorage, writeStorage } from './storage.js';

export const THEME_KEY = 'morvit-theme';
export const THEMES = ['system', 'light', 'dark'];

export function storedTheme() {
  const value = readStorage(THEME_KEY);
  return THEMES.includes(value) ? value : 'system';
}

export function applyTheme(theme, root = globalThis.document?.documentElement) {
  if (!root) return;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export function saveTheme(theme) {
  writeStorage(THEME_KEY, theme);
}

export function nextTheme(theme) {
  return THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
}
