// The page's colour scheme: a class on the root element. Dark unless the web
// view's local storage says otherwise; "system" follows the desktop's setting.
// There is no control for it on the page.

export const kThemeStorageKey = 'quorinth-theme';

type Theme = 'light' | 'dark';

function storedTheme(): string | null {
  try {
    return window.localStorage.getItem(kThemeStorageKey);
  } catch {
    return null; // storage may be disabled in the web view
  }
}

function apply(theme: Theme): void {
  const root = document.documentElement;
  root.classList.remove(theme === 'dark' ? 'light' : 'dark');
  root.classList.add(theme);
}

export function applyTheme(): void {
  const stored = storedTheme();
  if (stored === 'light' || stored === 'dark') {
    apply(stored);
    return;
  }
  if (stored === 'system') {
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    apply(query.matches ? 'dark' : 'light');
    query.addEventListener('change', (e) => apply(e.matches ? 'dark' : 'light'));
    return;
  }
  apply('dark');
}
