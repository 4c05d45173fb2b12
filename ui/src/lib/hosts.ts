// Pages of the maker's hosts (deployment settings passed in by the build).
export const MARKETPLACE_ORIGIN = __PEXA_MARKETPLACE_ORIGIN__;
export const WEB_ORIGIN = __PEXA_WEB_ORIGIN__;
export const MARKETPLACE_HOST = hostOf(MARKETPLACE_ORIGIN);
export const CABINET_URL = `${WEB_ORIGIN}/app/`;
export const FINANCE_URL = `${WEB_ORIGIN}/app/finance`;
export const DOCS_URL = `${WEB_ORIGIN}/docs/`;

function hostOf(origin: string): string {
  try {
    return new URL(origin).host;
  } catch {
    return origin;
  }
}

export function openInNewTab(url: string): void {
  window.open(url, '_blank', 'noopener');
}
