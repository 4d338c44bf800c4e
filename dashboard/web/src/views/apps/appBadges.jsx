// The marks an app carries in the list and in its panel: online dot and admin badge.
import { MdAdminPanelSettings } from 'react-icons/md';
import styles from './apps.module.css';

export const ADMIN_TITLE = 'Admin app — full access to vesk-core';

export function AdminBadge({ name }) {
  return (
    <span className={styles.adminBadge} title={ADMIN_TITLE} data-testid={'app-admin-' + name}>
      <MdAdminPanelSettings aria-hidden />
    </span>
  );
}

export function OnlineDot({ online }) {
  return <span className={online ? 'status-dot online' : 'status-dot'} title={online ? 'Connected' : 'Disconnected'} />;
}
