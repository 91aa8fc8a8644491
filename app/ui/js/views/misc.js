// Theme & Templates, Profiles and Activity.
import { pageHead } from './common.js';

const page = (title) => (main) => {
  main.innerHTML = pageHead(title, '') + '<div class="content pad"></div>';
};

export const renderTheme = page('Theme &amp; Templates');
export const renderProfiles = page('Profiles');
export const renderActivity = page('Activity');
