// The desktop title bar: a drag region with the title, search and actions, Refresh and the
// theme switch, and the window buttons where the platform draws none of its own. Absent on
// phones; "minimal" leaves out the search and the actions that need the main layout.
import { useEffect, useState } from 'react';
import { MdAdd, MdBrightnessAuto, MdDarkMode, MdLightMode, MdNotificationsNone, MdPersonOutline, MdRefresh, MdSearch } from 'react-icons/md';
import { shellApi, dragRegionProps } from '../shell/shellApi.js';
import { isDesktop, platformName } from '../page/platform.js';
import { nextTheme } from '../page/theme.js';
import { useUi } from './stores.js';

const THEME_ICONS = { system: MdBrightnessAuto, light: MdLightMode, dark: MdDarkMode };

function MinimizeIcon() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden>
      <rect x="0" y="4" width="10" height="1" fill="currentColor" />
    </svg>
  );
}

function MaximizeIcon() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden>
      <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
    </svg>
  );
}

function RestoreIcon() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden>
      <rect x="2.5" y="0.5" width="7" height="7" fill="none" stroke="currentColor" />
      <rect x="0.5" y="2.5" width="7" height="7" fill="var(--titlebar-bg)" stroke="currentColor" />
    </svg>
  );
}

function CloseIcon() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden>
      <path d="M0.5 0.5 L9.5 9.5 M9.5 0.5 L0.5 9.5" stroke="currentColor" strokeWidth="1.1" />
    </svg>
  );
}

function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  const win = shellApi().window;
  useEffect(() => {
    win.isMaximized().then((m) => setMaximized(Boolean(m)), () => {});
  }, [win]);

  const toggle = async () => {
    try {
      await win.toggleMaximize();
      setMaximized(Boolean(await win.isMaximized()));
    } catch {
      // the state stays as last known
    }
  };

  return (
    <div className="window-buttons">
      <button type="button" className="window-button" title="Minimize" aria-label="Minimize" onClick={() => win.minimize().catch(() => {})}>
        <MinimizeIcon />
      </button>
      <button type="button" className="window-button" title={maximized ? 'Restore' : 'Maximize'} aria-label={maximized ? 'Restore' : 'Maximize'} onClick={toggle}>
        {maximized ? <RestoreIcon /> : <MaximizeIcon />}
      </button>
      <button type="button" className="window-button close" title="Close" aria-label="Close" onClick={() => win.close().catch(() => {})}>
        <CloseIcon />
      </button>
    </div>
  );
}

export function TitleBar({ minimal = false }) {
  const theme = useUi((s) => s.theme);
  if (!isDesktop()) return null;
  const platform = platformName();
  const darwin = platform === 'darwin';
  const ThemeIcon = THEME_ICONS[theme.current] ?? MdBrightnessAuto;
  const drag = dragRegionProps();

  return (
    <header className="topbar" data-testid="topbar" {...drag}>
      {!darwin && (
        <span className="topbar-title" {...drag}>
          Vesk
        </span>
      )}
      {!minimal && (
        <label className="topbar-search">
          <MdSearch aria-hidden />
          <input type="search" placeholder="Search..." aria-label="Search" />
        </label>
      )}
      <div className="topbar-actions" style={{ right: darwin ? 8 : 110 }}>
        {!minimal && (
          <>
            <button type="button" className="icon-button" title="Create" aria-label="Create">
              <MdAdd />
            </button>
            <button type="button" className="icon-button" title="Notifications" aria-label="Notifications">
              <MdNotificationsNone />
            </button>
            <button type="button" className="icon-button" title="Profile" aria-label="Profile">
              <MdPersonOutline />
            </button>
          </>
        )}
        <button type="button" className="icon-button" title="Refresh" aria-label="Refresh" data-testid="topbar-refresh" onClick={() => window.location.reload()}>
          <MdRefresh />
        </button>
        <button type="button" className="icon-button" title={'Theme: ' + theme.current} aria-label={'Theme: ' + theme.current} data-testid="theme-toggle" onClick={() => theme.set(nextTheme(theme.current))}>
          <ThemeIcon />
        </button>
      </div>
      {!darwin && <WindowButtons />}
    </header>
  );
}
