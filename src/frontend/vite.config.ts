import { defineConfig } from 'vite';

// The page is served from the executable by the shell's own URL scheme, so the
// build must be a fixed, small set of files with relative URLs: one document,
// one script, one style sheet and the two font files.
export default defineConfig({
  base: './',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    // Fonts stay files of their own rather than data URLs in the style sheet.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    // No preload helper: there is nothing to load lazily.
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
});
