// "Sign in with your other device", opened from the people view's menu: the join panel in a
// dialog, whose Cancel ends the join and whose Done closes it.
import { MdLink } from 'react-icons/md';
import { useStores } from '../../layout/stores.js';
import { JoinPanel } from './JoinPanel.jsx';
import styles from './onboarding.module.css';

export function JoinDeviceDialog() {
  const { dashboard, ui } = useStores();
  const close = () => ui.getState().modal.pop();
  return (
    <div className={styles.joinDialog} data-testid="join-device-dialog">
      <div className={styles.joinHeader}>
        <MdLink aria-hidden />
        <h2>Sign in with your other device</h2>
      </div>
      <JoinPanel
        cancel={async () => {
          await dashboard.getState().joinIdentity.cancel();
          close();
        }}
        success={{ label: 'Done', action: close }}
      />
    </div>
  );
}
