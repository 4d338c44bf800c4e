// The navigation column: People and Apps at the top, Settings at the bottom; a row along the
// bottom on narrow windows.
import { MdApps, MdPeopleOutline, MdSettings } from 'react-icons/md';
import { actionAttributes, actionInfo } from '../ui/actionRegistry.js';
import { isDesktop } from '../page/platform.js';
import { dragRegionProps } from '../shell/shellApi.js';
import { useUi } from './stores.js';

function NavButton({ action, view, Icon }) {
  const current = useUi((s) => s.view);
  const setView = useUi((s) => s.setView);
  const active = current === view;
  return (
    <button type="button" className={active ? 'nav-button active' : 'nav-button'} {...actionAttributes(action)} onClick={() => setView(view)}>
      <Icon aria-hidden />
      <span className="nav-label">{actionInfo(action).label}</span>
    </button>
  );
}

export function Nav() {
  const drag = isDesktop() ? dragRegionProps() : {};
  return (
    <nav className="nav" {...drag}>
      <div className="nav-section" {...drag}>
        <NavButton action="nav.people" view="people" Icon={MdPeopleOutline} />
        <NavButton action="nav.apps" view="apps" Icon={MdApps} />
      </div>
      <div className="nav-section" {...drag}>
        <NavButton action="nav.settings" view="settings" Icon={MdSettings} />
      </div>
    </nav>
  );
}
