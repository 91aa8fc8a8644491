// The repositories page: the package browser and the repository list.
import { pageHead } from './common.js';

export function render(main, sub) {
  main.innerHTML =
    pageHead('Repositories', sub === 'list' ? 'Your repositories' : 'Browse packages') + '<div class="content pad"></div>';
}
