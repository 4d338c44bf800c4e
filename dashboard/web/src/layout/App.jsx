// The root component: connects on mount, keeps the onboarding flags in step with the
// identities, opens the dialogs that the store's requests call for, and chooses the screen:
// connecting, onboarding, or the main layout. The overlays sit above every screen.
import { useEffect, useRef } from 'react';
import { toHex } from '../rpc/id.js';
import { TitleBar } from './TitleBar.jsx';
import { Nav } from './Nav.jsx';
import { Aside } from './Aside.jsx';
import { ConnectingScreen } from './ConnectingScreen.jsx';
import { ModalHost } from './ModalHost.jsx';
import { Toasts } from './Toasts.jsx';
import { ConfirmDialog } from './ConfirmDialog.jsx';
import { StoresContext } from './stores.js';
import { PeopleView } from '../views/people/PeopleView.jsx';
import { AppsView } from '../views/apps/AppsView.jsx';
import { SettingsView } from '../views/settings/SettingsView.jsx';
import { IdentityCreation } from '../views/onboarding/IdentityCreation.jsx';
import { AdminRequestDialog, ADMIN_REQUEST_TAG } from '../views/dialogs/AdminRequestDialog.jsx';
import { AppApprovalDialog, APP_APPROVAL_TAG } from '../views/dialogs/AppApprovalDialog.jsx';
import { RequestDialog } from '../views/dialogs/RequestDialog.jsx';

const VIEWS = { people: PeopleView, apps: AppsView, settings: SettingsView };

export function App({ dashboard, ui }) {
  if (typeof window !== 'undefined') window.__vesk = { dashboard, ui };
  const ready = dashboard((s) => s.ready);
  const identity = dashboard((s) => s.identity);
  const joinStatus = dashboard((s) => s.joinIdentity.status);
  const pendingRequest = dashboard((s) => s.adminRequest.pending);
  const focus = dashboard((s) => s.adminRequest.focus);
  const firstPendingApp = dashboard((s) => s.appApproval.pending[0]);
  const onboarding = ui((s) => s.onboarding);
  const view = ui((s) => s.view);
  const asideShown = ui((s) => s.aside.show);

  useEffect(() => {
    dashboard.getState().backend.init();
    dashboard.getState().connect();
  }, [dashboard]);

  useEffect(() => {
    document.documentElement.style.setProperty('--debug', '#08f');
  });

  useEffect(() => {
    const { isCompleted, justCreatedIdentity, completeOnboarding, reset } = ui.getState().onboarding;
    if (identity && !justCreatedIdentity && !isCompleted && joinStatus === 'idle') completeOnboarding();
    else if (!identity && !justCreatedIdentity) reset();
  }, [identity, onboarding.justCreatedIdentity, onboarding.isCompleted, joinStatus, ui]);

  const shownRequest = useRef(null);
  useEffect(() => {
    if (!pendingRequest || shownRequest.current === pendingRequest.id) return;
    shownRequest.current = pendingRequest.id;
    ui.getState().modal.open(<AdminRequestDialog request={pendingRequest} />, { tag: ADMIN_REQUEST_TAG });
  }, [pendingRequest, ui]);

  const shownApp = useRef(null);
  const firstAppHex = firstPendingApp ? toHex(firstPendingApp.appId) : null;
  useEffect(() => {
    if (firstAppHex === shownApp.current) return;
    shownApp.current = firstAppHex;
    if (firstPendingApp) ui.getState().modal.open(<AppApprovalDialog app={firstPendingApp} />, { tag: APP_APPROVAL_TAG });
  }, [firstAppHex, firstPendingApp, ui]);

  useEffect(() => {
    if (focus) ui.getState().setView('people');
  }, [focus, ui]);

  const keyNotice = dashboard((s) => s.keyNotice);
  useEffect(() => {
    if (keyNotice) ui.getState().toast.show(`The system keyring wasn't available, so Vesk keeps its key in a file: ${keyNotice}`);
  }, [keyNotice, ui]);

  const state = ui.getState();
  let screen;
  if (!ready) {
    screen = <ConnectingScreen />;
  } else if (!identity || !onboarding.isCompleted) {
    screen = (
      <div className="onboarding-shell">
        <TitleBar minimal />
        <IdentityCreation
          showConnectStep={Boolean(identity)}
          onCreate={async (name) => {
            state.onboarding.markIdentityCreated();
            return dashboard.getState().createIdentity(name);
          }}
          onComplete={() => state.onboarding.completeOnboarding()}
        />
      </div>
    );
  } else {
    const View = VIEWS[view] ?? PeopleView;
    screen = (
      <div className={asideShown ? 'layout aside' : 'layout'}>
        <TitleBar />
        <Nav />
        <main className="main">
          <View />
        </main>
        <Aside />
      </div>
    );
  }

  return (
    <StoresContext.Provider value={{ dashboard, ui }}>
      {screen}
      <ModalHost />
      <RequestDialog />
      <Toasts />
      <ConfirmDialog />
    </StoresContext.Provider>
  );
}
