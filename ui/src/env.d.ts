declare const __PEXA_MARKETPLACE_ORIGIN__: string;
declare const __PEXA_WEB_ORIGIN__: string;
