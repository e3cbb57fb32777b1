// What the Settings view's page tests share: the program on a prepared home with the recorder
// beside it (so the start-up preparation succeeds), the page past its Boot screen with the tour
// done, and the view's parts.
import { basename, join } from "node:path";
import { expect } from "vitest";
import { makeHome, openPage, paths, programFolder, removeHome, startProgram } from "./harness.js";

// `home` adds to makeHome's options (a prepared home whose saved choice is "transcription only"),
// `env` to the program's environment, `page` to openPage's options. The tour is done unless
// `tour`; with `hold`, that command is held back from the start and the page is not waited for.
export async function openMain(session, { home = {}, env = {}, page: pageOptions = {}, tour = false, hold } = {}) {
  const { home: dir, dataDir } = makeHome({
    prepared: true,
    ...home,
    settings: { summaries: false, ...home.settings },
  });
  session.later(() => removeHome(dir));
  const front = await startProgram({ home: dir, program: join(programFolder(dir), basename(paths.front)), env });
  session.later(() => front.stop());
  if (hold) await front.hold(hold);
  const page = await openPage(session.browser, front.url, {
    ...pageOptions,
    storage: tour ? pageOptions.storage : { "quenlivar-tour": "done", ...pageOptions.storage },
  });
  session.later(() => page.context().close());
  if (!hold) await page.getByRole("navigation").waitFor({ timeout: 60000 });
  return { front, page, dataDir, home: dir };
}

// The same, with the Settings view open and loaded.
export async function openSettings(session, options) {
  const opened = await openMain(session, options);
  await showSettings(opened.page);
  return opened;
}

export async function showSettings(page) {
  await page.locator('[data-tour="nav-settings"]').click();
  await page.locator('[data-tour="settings-language"]').waitFor();
}

export const settings = {
  card: (page, title) => page.getByRole("region", { name: title, exact: true }),
  language: (page) => page.locator('[data-tour="settings-language"]'),
  transcript: (page) => page.locator('[data-tour="settings-transcript"]'),
  cardTitles: (page) => page.getByRole("main").getByRole("heading", { level: 2 }).allTextContents(),
  navLabels: (page) => page.getByRole("navigation").getByRole("button").allTextContents(),
  pressed: (scope) => scope.locator('button[aria-pressed="true"]').allTextContents(),
  alert: (page) => page.getByRole("main").getByRole("alert"),
  notesSwitch: (page) => page.getByRole("switch", { name: "Transcription and notes" }),
  modelRow: (page, name) => page.locator(`[data-model="${name}"]`),
};

// The answer a command gives, asked straight from the page's bridge: the text of a failure, or
// the result.
export function ask(page, cmd, args = {}) {
  return page.evaluate(([c, a]) => window.__QUENLIVAR__.invoke(c, a).catch((e) => e), [cmd, args]);
}

// Nothing more of `name` is sent for a while.
export async function expectNoMore(front, name, count) {
  await new Promise((r) => setTimeout(r, 400));
  expect(await front.commands(name)).toHaveLength(count);
}
