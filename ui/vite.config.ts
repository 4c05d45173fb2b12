/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The maker's hosts are deployment settings; the build passes the same values the daemon's CORS layer
// admits (CMake cache variables), with these defaults for a bare `npm run build`.
const env = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  plugins: [react()],
  define: {
    __PEXA_MARKETPLACE_ORIGIN__: env('PEXA_MARKETPLACE_ORIGIN', 'https://market.quorvane.com'),
    __PEXA_WEB_ORIGIN__: env('PEXA_WEB_ORIGIN', 'https://quorvane.com'),
  },
  build: {
    // One module script and one stylesheet: no code splitting, no inlined or emitted extra assets.
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The whole application is one script by design (the graph library included).
    chunkSizeWarningLimit: 2048,
    rolldownOptions: { output: { codeSplitting: false, assetFileNames: 'assets/index-[hash][extname]' } },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
