// The settings view as far as this stage goes: the theme and developer mode. Connections and
// the network's diagnostics build on this.
import { MdBrightnessAuto, MdDarkMode, MdLightMode } from 'react-icons/md';
import { actionAttributes, actionInfo } from '../../ui/actionRegistry.js';
import { developerMode, useDeveloperMode } from '../../page/developerMode.js';
import { useUi } from '../../layout/stores.js';

const THEMES = [
  ['system', MdBrightnessAuto],
  ['light', MdLightMode],
  ['dark', MdDarkMode],
];

export function SettingsView() {
  const theme = useUi((s) => s.theme);
  const devMode = useDeveloperMode();

  return (
    <div className="view" data-testid="settings-view">
      <header className="view-header">
        <h1>Settings</h1>
        <p className="view-lead">How Vesk looks and behaves on this device.</p>
      </header>

      <section className="view-section">
        <h2 className="section-title">Appearance</h2>
        <div className="card setting">
          <div className="setting-text">
            <div className="card-title">Theme</div>
            <div className="card-sub">Follow the system, or always use light or dark.</div>
          </div>
          <div className="segmented" role="radiogroup" aria-label="Theme">
            {THEMES.map(([name, Icon]) => {
              const action = 'settings.theme.' + name;
              return (
                <button key={name} type="button" role="radio" aria-checked={theme.current === name} className={theme.current === name ? 'active' : ''} {...actionAttributes(action)} onClick={() => theme.set(name)}>
                  <Icon aria-hidden />
                  {actionInfo(action).label.replace(' Theme', '')}
                </button>
              );
            })}
          </div>
        </div>
      </section>

      <section className="view-section">
        <h2 className="section-title">Advanced</h2>
        <label className="card setting">
          <div className="setting-text">
            <div className="card-title">Developer mode</div>
            <div className="card-sub">Show documents, signatures and the network's inner state.</div>
          </div>
          <input type="checkbox" className="switch" data-testid="developer-mode" checked={devMode} onChange={(e) => developerMode.set(e.target.checked)} />
        </label>
      </section>
    </div>
  );
}
