import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import { notices } from "./tools/notices.js";

// The development server listens where a program built for working on the page looks for it.
const { devServerPort } = JSON.parse(readFileSync(new URL("../config/app.json", import.meta.url), "utf8"));

// The page: one script, one style sheet, the fonts and two images, all under /assets/ with
// content marks in their names. Nothing is inlined and nothing comes from a public folder.
export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [
    react(),
    tailwindcss(),
    notices({
      file: process.env.QUENLIVAR_NOTICES ?? "notices/THIRD-PARTY-NOTICES.txt",
      always: ["tailwindcss"],
    }),
  ],
  server: { host: "127.0.0.1", port: devServerPort, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    // One script and no dynamic imports: nothing to preload, so no preload helper either.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Vite calls the one style sheet "style.css"; it is named after the page's entry instead,
        // like the script. Every other name is the default one.
        assetFileNames: (asset) =>
          asset.names?.includes("style.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: { include: ["src/**/*.test.js"], environment: "node" },
});
