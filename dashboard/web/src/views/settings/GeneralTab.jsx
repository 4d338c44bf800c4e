// The General tab: the theme, and the developer-mode switch that shows the diagnostic tabs.
import { MdBrightnessAuto, MdDarkMode, MdLightMode } from 'react-icons/md';
import { actionAttributes, actionInfo } from '../../ui/actionRegistry.js';
import { developerMode, useDeveloperMode } from '../../page/developerMode.js';
import { useUi } from '../../layout/stores.js';

const THEMES = [
  ['system', MdBrightnessAuto],
  ['light', MdLightMode],
  ['dark', MdDarkMode],
];

export function GeneralTab() {
  const theme = useUi((s) => s.theme);
  const devMode = useDeveloperMode();

  return (
    <>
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
        <h2 className="section-title">Developer</h2>
        <label className="card setting">
          <div className="setting-text">
            <div className="card-title">Developer mode</div>
            <div className="card-sub">Show diagnostic views: ICE, Relay, DHT, Schema</div>
          </div>
          <input type="checkbox" className="switch" data-testid="dev-mode-toggle" checked={devMode} onChange={(e) => developerMode.set(e.target.checked)} />
        </label>
      </section>
    </>
  );
}
