// The root component: connects on mount, keeps the onboarding flags in step with the
// identities, opens the dialogs that the store's requests call for (an admin request's dialog
// comes back until the request is answered; a pending app's dialog closed without an answer
// leaves the app waiting and lets the next one be shown), and chooses the screen: connecting, onboarding,
// or the main layout. The overlays sit above every screen.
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
  const answering = dashboard((s) => s.adminRequest.answering);
  const adminDialogShown = ui((s) => s.modal.stack.some((entry) => entry.options?.tag === ADMIN_REQUEST_TAG));
  const focus = dashboard((s) => s.adminRequest.focus);
  const firstPendingApp = dashboard((s) =>
    s.appApproval.pending.find((app) => !s.appApproval.dismissed.includes(toHex(app.appId))),
  );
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

  // The pending admin request has its dialog whenever no answer of it is under way: a
  // dialog closed without an answer answers it with a refusal, and one whose grant failed
  // is shown again.
  useEffect(() => {
    if (!pendingRequest || adminDialogShown || answering.includes(pendingRequest.id)) return;
    const request = pendingRequest;
    ui.getState().modal.open(<AdminRequestDialog request={request} />, {
      tag: ADMIN_REQUEST_TAG,
      onDismiss: () => dashboard.getState().adminRequest.cancel(undefined, request),
    });
  }, [pendingRequest, adminDialogShown, answering, dashboard, ui]);

  const shownApp = useRef(null);
  const firstAppHex = firstPendingApp ? toHex(firstPendingApp.appId) : null;
  useEffect(() => {
    if (firstAppHex === shownApp.current) return;
    shownApp.current = firstAppHex;
    if (!firstPendingApp) return;
    const app = firstPendingApp;
    ui.getState().modal.open(<AppApprovalDialog app={app} />, {
      tag: APP_APPROVAL_TAG,
      onDismiss: () => dashboard.getState().appApproval.dismiss(app.appId),
    });
  }, [firstAppHex, firstPendingApp, dashboard, ui]);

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
