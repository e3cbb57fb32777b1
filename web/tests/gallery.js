// Screenshots of named page states for a person to look at: each state at 1120 × 800 and at
// 390 × 640, in English and in Spanish, into $QV_SCREENS (build/screens). Not a test.
//   cmake --build build --target gallery
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  launchBrowser, makeHome, openPage, paths, programFolder, removeHome, serveOutside, startProgram,
} from "./page/harness.js";
import { SETTINGS_STATES } from "./gallery_settings.js";
import { VIEW_STATES } from "./gallery_views.js";

const SCREENS = process.env.QV_SCREENS ?? join(paths.dist, "..", "screens");
const SIZES = [
  [1120, 800],
  [390, 640],
];
const LOCALES = [
  ["en", "en-US"],
  ["es", "es-ES"],
];

// Each state: how to reach it, given a page factory. `home` and `program` set up the back end;
// `seed(dataDir)` writes meetings before the program starts and answers their ids for `show`;
// `main` runs the program beside its recorder and opens the page with the tour done (give it a
// prepared home with a saved choice, and it goes past the Boot screen); `fullPage` shoots the
// whole page.
// `start()` starts fake servers for the state and gives {env, stop}: the program's environment
// for them, and their end.
const STATES = {
  "boot-choice": {
    async show(page) {
      await page.getByRole("button").first().waitFor();
    },
  },
  "boot-progress": {
    home: { prepared: true, settings: { summaries: true } },
    hold: true,
    async show(page, front) {
      await page.getByRole("log").waitFor();
      await front.emit("bootstrap", { phase: "engine", percent: 100, detail: "" });
      await front.emit("bootstrap", { phase: "notes", percent: 100, detail: "have:qwen2.5:7b-instruct-q4_K_M" });
      await front.emit("bootstrap", { phase: "whisper", percent: 45, detail: "ggml-small.bin · 210 MB" });
      await page.locator('[data-boot="percent"]').getByText("45%").waitFor();
    },
  },
  "boot-failure": {
    home: { prepared: true, settings: { summaries: false } },
    withoutRecorder: true,
    async show(page) {
      await page.getByRole("alert").waitFor();
    },
  },
  // A run with notes that failed: the way on without notes beside the retry.
  "boot-failure-notes": {
    home: { prepared: true, settings: { summaries: true } },
    withoutRecorder: true,
    async show(page) {
      await page.getByRole("alert").getByRole("button").nth(1).waitFor();
    },
  },
  "frame-empty": {
    outside: true,
    async show(page) {
      await page.getByRole("navigation").waitFor();
    },
  },
  ...VIEW_STATES,
  ...SETTINGS_STATES,
};
// QV_GALLERY_ONLY=<prefix> shoots only the states whose names begin with it.
const ONLY = process.env.QV_GALLERY_ONLY ?? "";

mkdirSync(SCREENS, { recursive: true });
const browser = await launchBrowser();
const site = await serveOutside();
try {
  for (const [name, state] of Object.entries(STATES)) {
    if (!name.startsWith(ONLY)) continue;
    for (const [lang, locale] of LOCALES) {
      for (const [width, height] of SIZES) {
        const { home, dataDir } = makeHome(state.home);
        const ids = state.seed?.(dataDir) ?? [];
        const program = state.withoutRecorder || state.main
          ? join(programFolder(home, { recorder: !state.withoutRecorder }), "quenlivar_loopback_front")
          : undefined;
        const servers = await state.start?.();
        const front = state.outside ? null : await startProgram({ home, program, env: servers?.env });
        if (state.hold) await front.hold("prepare_local_runtime");
        const page = await openPage(browser, state.outside ? site.url : front.url, {
          viewport: { width, height },
          locale,
          clock: true,
          storage: state.main ? { "quenlivar-tour": "done" } : {},
        });
        await state.show(page, front, ids);
        for (let i = 0; i < 4; i++) await page.clock.runFor(85); // "Wind": part-way through a word
        await page.evaluate(() => document.fonts.ready);
        const file = join(SCREENS, `${name}-${lang}-${width}x${height}.png`);
        await page.screenshot({ path: file, fullPage: state.fullPage ?? false });
        console.log(file);
        await page.context().close();
        await front?.stop();
        await servers?.stop();
        removeHome(home);
      }
    }
  }
} finally {
  await browser.close();
  await site.stop();
}
