// Start-up of the page, in order: the stores (the stored theme applied), the console mirror,
// the platform marks, then the root component, unless the web-view check refused the page.
import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import './styles/global.css';
import './styles/layout.css';
import './styles/overlays.css';
import './styles/views.css';
import { createRoot } from 'react-dom/client';
import { uiStore } from './ui/uiStore.js';
import { dashboardStore } from './store/dashboardStore.js';
import { installConsoleMirror } from './page/consoleMirror.js';
import { setPlatformMarks } from './page/platform.js';
import { shellApi } from './shell/shellApi.js';
import { App } from './layout/App.jsx';

installConsoleMirror({
  loadInvoke: async () => {
    const shell = shellApi();
    return (command, payload) => shell.invoke(command, payload);
  },
});
setPlatformMarks();

if (!window.__WEBVIEW_UNSUPPORTED__) {
  createRoot(document.getElementById('root')).render(<App dashboard={dashboardStore} ui={uiStore} />);
}
