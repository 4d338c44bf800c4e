// The placeholder picture of a person or a thing: a circle holding a person or an image icon.
import { MdImage, MdPerson } from 'react-icons/md';
import styles from './panels.module.css';

export function Avatar({ className, alt, fallback = 'avatar' }) {
  const Icon = fallback === 'avatar' ? MdPerson : MdImage;
  return (
    <span className={className ? `${styles.avatar} ${className}` : styles.avatar} role="img" aria-label={alt}>
      <Icon aria-hidden />
    </span>
  );
}
