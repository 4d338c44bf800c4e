// Opens an outside web address with the system's handler, through the shell; loaded on first
// use only.
import { shellApi } from '../../shell/shellApi.js';

export async function openExternal(url) {
  await shellApi().openUrl(url);
}
