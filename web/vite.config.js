import { defineConfig } from "vite";

export default defineConfig({
  server: { host: "127.0.0.1", port: 44731, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true },
  test: { include: ["src/**/*.test.js"], environment: "node" },
});
