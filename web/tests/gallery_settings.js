// The gallery's states of the Settings view and the tour (see gallery.js for how a state runs),
// on the real back end: a prepared home with a saved choice, and the fake engine where notes are on.
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { paths, startFakeEngine, writeSettings } from "./page/harness.js";

const NOTES_OFF = { summaries: false };
const NOTES_ON = { summaries: true, llmModel: "qwen2.5:3b-instruct" };

async function fakeEngine() {
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-gallery-engine-"));
  const engine = await startFakeEngine({ modelsDir: join(dir, "models"), models: ["qwen2.5:3b-instruct", "llama3.2:1b"] });
  return {
    env: { QUENLIVAR_OLLAMA_URL: engine.url },
    async stop() {
      await engine.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The saved language takes over the page once Settings loads: it is made the picture's language.
async function saveBrowserLanguage(page, front, settings) {
  const locale = (await page.evaluate(() => navigator.language)).startsWith("es") ? "es" : "en";
  writeSettings(front.dataDir, { ...settings, locale });
}

async function openSettings(page, front, settings) {
  await page.getByRole("navigation").waitFor({ timeout: 60000 });
  await saveBrowserLanguage(page, front, settings);
  await page.locator('[data-tour="nav-settings"]').click();
  await page.locator('[data-tour="settings-language"]').waitFor();
}

// The page opens with the tour done; it starts again once that is forgotten. Its lookups wait for
// display frames, which the paused clock holds back.
async function tourStep(page, front, step) {
  await page.getByRole("navigation").waitFor({ timeout: 60000 });
  await saveBrowserLanguage(page, front, NOTES_OFF);
  await page.evaluate(() => localStorage.removeItem("quenlivar-tour"));
  await page.reload();
  await page.getByRole("dialog").waitFor({ timeout: 60000 });
  for (let i = 1; i < step; i++) {
    await page.getByRole("dialog").getByRole("button").nth(1).click();
    await page.clock.runFor(50);
  }
  // Settings loads its data after the step began; a view without the step's target shows no frame.
  if (step === 3) await page.locator('[data-tour="settings-transcript"]').waitFor();
  await page.clock.runFor(50);
  const target = ["record-button", "record-sources", "settings-transcript", "settings-language", "nav-library"][step - 1];
  if ((await page.locator(`[data-tour="${target}"]`).count()) > 0) await page.locator("[data-tour-frame]").waitFor();
}

const prepared = (settings) => ({ prepared: true, settings });

export const SETTINGS_STATES = {
  // All seven cards, notes on, the engine running with its models.
  "settings-notes-on": {
    home: prepared(NOTES_ON),
    main: true,
    fullPage: true,
    start: fakeEngine,
    show: (page, front) => openSettings(page, front, NOTES_ON),
  },
  // A speaker-tools download running with its notice and line, and a failed Whisper-model
  // download (its host lies on a closed port).
  "settings-busy": {
    home: prepared(NOTES_OFF),
    main: true,
    fullPage: true,
    async show(page, front) {
      rmSync(join(front.dataDir, "bin", "diarize"), { recursive: true });
      rmSync(join(front.dataDir, "models", "diarization"), { recursive: true });
      await openSettings(page, front, NOTES_OFF);
      await front.hold("ensure_speakers");
      const speakers = page.getByRole("region").nth(3);
      await speakers.getByRole("button").click();
      await front.emit("model-download", { name: "speakers", pct: 42, done: false });
      await speakers.getByText("42%", { exact: false }).waitFor();
      await page.locator('[data-model="base"]').getByRole("button").nth(1).click();
      await page.getByRole("alert").waitFor();
      await page.mouse.move(0, 0);
    },
  },
  // The very first load fails: here the program is gone before Settings asks it anything.
  "settings-load-failed": {
    home: prepared(NOTES_OFF),
    main: true,
    async show(page, front) {
      await page.getByRole("navigation").waitFor({ timeout: 60000 });
      await front.stop();
      await page.locator('[data-tour="nav-settings"]').click();
      await page.getByRole("alert").waitFor();
    },
  },
  "tour-step-1": {
    home: prepared(NOTES_OFF),
    main: true,
    show: (page, front) => tourStep(page, front, 1),
  },
  "tour-step-3": {
    home: prepared(NOTES_OFF),
    main: true,
    show: (page, front) => tourStep(page, front, 3),
  },
  "tour-step-5": {
    home: prepared(NOTES_OFF),
    main: true,
    show: (page, front) => tourStep(page, front, 5),
  },
};
