// The page in headless Chromium through the loopback test front (run by CTest, label "page").
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["tests/page/**/*.test.js"],
    // Most tests start the program, whose start-up preparation runs before the page shows its
    // frame; on a loaded machine (CTest runs page tests beside the others) that alone can take
    // half a minute.
    testTimeout: 90000,
    hookTimeout: 60000,
    fileParallelism: false,
    // A poll waits for what the program and the page do next (a round trip or two, a render), which
    // on that loaded machine can take seconds, not the one second a poll allows by default.
    expect: { poll: { timeout: 20000 } },
  },
});
