// What page test files share: one browser per file, and clean-ups that run after each test, the
// last registered first.
import { afterAll, afterEach, beforeAll } from "vitest";
import { launchBrowser, serveOutside } from "./harness.js";

export function browserSession() {
  const cleanups = [];
  const session = {
    browser: null,
    // Runs `fn` after the current test.
    later: (fn) => cleanups.push(fn),
  };
  beforeAll(async () => {
    session.browser = await launchBrowser();
  });
  afterAll(async () => {
    await session.browser?.close();
  });
  afterEach(async () => {
    while (cleanups.length) await cleanups.pop()();
  });
  return session;
}

// browserSession, with the built page served as plain files (`session.site`): the page as an
// ordinary browser tab sees it.
export function outsideSession() {
  const session = browserSession();
  beforeAll(async () => {
    session.site = await serveOutside();
  });
  afterAll(async () => {
    await session.site?.stop();
  });
  return session;
}
