// Shown until the backend reports itself ready: its last health record and where it is.
import { TitleBar } from './TitleBar.jsx';
import { useDashboard } from './stores.js';

export function ConnectingScreen() {
  const health = useDashboard((s) => s.health);
  const socket = useDashboard((s) => s.backend.socket);
  return (
    <div className="onboarding-shell">
      <TitleBar minimal />
      <main className="connecting" data-testid="connecting-screen">
        <div className="connecting-card">
          <div className="connecting-mark" aria-hidden>
            <span className="spinner" />
          </div>
          <div className="connecting-message" data-testid="health-message">
            {health.message}
          </div>
          <div className="connecting-backend">
            {'Backend: ' + socket + ' (' + health.status + ')'}
          </div>
          <div className="connecting-health">
            {'DB: ' + health.db + ' | Vesk: ' + health.vesk + ' | Store: ' + health.store + ' | Web: ' + health.webserver}
          </div>
        </div>
      </main>
    </div>
  );
}
