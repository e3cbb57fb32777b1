// The check of the built page (run by CTest, label "unit"): what the program embeds.
import { defineConfig } from "vitest/config";

export default defineConfig({ test: { include: ["tests/build/**/*.test.js"] } });
