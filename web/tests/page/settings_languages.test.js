// The Settings view against the real back end: the languages, the order of saves, a save that
// fails, and the folder buttons.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { readLog, readSettings } from "./harness.js";
import { browserSession } from "./session.js";
import { ask, expectNoMore, openMain, openSettings, settings, showSettings } from "./settings_steps.js";

const session = browserSession();
// The record of a prepared home whose choice is "transcription only".
const SAVED = {
  locale: "en", transcriptLanguage: "auto", whisperModel: "small", llmModel: "qwen2.5:7b-instruct-q4_K_M",
  summaries: false, diarize: true,
};

test("the saved language takes over the page, and of quick choices the newest is kept", async () => {
  const { front, page, dataDir } = await openMain(session, { home: { settings: { locale: "es" } } });
  expect(await settings.navLabels(page)).toEqual(["Record", "Library", "Settings"]);

  await showSettings(page);
  await page.getByRole("heading", { level: 1, name: "Ajustes" }).waitFor();
  expect(await settings.navLabels(page)).toEqual(["Grabar", "Archivo", "Ajustes"]);
  expect(await settings.cardTitles(page)).toEqual([
    "Idioma", "Idioma de la transcripción", "Modelo de Whisper", "Etiquetas de hablantes", "Motor local",
    "Registros", "Carpeta de grabaciones",
  ]);
  expect(await page.evaluate(() => localStorage.getItem("quenlivar-locale"))).toBe("es");
  // Language names are the same in every language.
  expect(await settings.language(page).getByRole("button").allTextContents()).toEqual(["English", "Español"]);
  expect(await settings.transcript(page).getByRole("button").allTextContents()).toEqual(["Auto", "English", "Español"]);
  expect(await settings.pressed(settings.language(page))).toEqual(["Español"]);
  expect(await settings.pressed(settings.transcript(page))).toEqual(["Auto"]);
  // The transcript-language help is text of the body's small size, larger than the option helps.
  const fontSize = (locator) => locator.evaluate((e) => getComputedStyle(e).fontSize);
  expect(await fontSize(settings.transcript(page).getByText("Auto es el valor por defecto.", { exact: false }))).toBe("14px");
  expect(await fontSize(settings.modelRow(page, "small").getByText("Predeterminado.", { exact: false }))).toBe("12px");

  // The stored language is the page's from the start.
  await page.reload();
  await page.getByRole("navigation").waitFor({ timeout: 60000 });
  expect(await settings.navLabels(page)).toEqual(["Grabar", "Archivo", "Ajustes"]);

  // Three quick presses: the program gets one save at a time, in order, and the newest stays.
  await showSettings(page);
  await front.hold("set_settings");
  for (const name of ["English", "Español", "English"]) {
    await settings.language(page).getByRole("button", { name }).click();
  }
  expect(await settings.pressed(settings.language(page))).toEqual(["English"]);
  expect(await settings.navLabels(page)).toEqual(["Record", "Library", "Settings"]);
  await expectNoMore(front, "set_settings", 1);
  await front.release("set_settings");
  await expect.poll(async () => (await front.commands("set_settings")).length).toBe(3);
  await expect.poll(() => readSettings(dataDir).locale).toBe("en");
  const sent = (await front.commands("set_settings")).map((c) => c.args.settings);
  expect(sent.map((s) => s.locale)).toEqual(["en", "es", "en"]);
  // Always the whole record, the notes choice and the unused speaker flag as loaded.
  expect(sent[2]).toEqual(SAVED);
  expect(await settings.pressed(settings.language(page))).toEqual(["English"]);
  expect(await page.evaluate(() => localStorage.getItem("quenlivar-locale"))).toBe("en");
});

test("a save that fails shows the program's text and keeps the choice on screen", async () => {
  const { page, dataDir } = await openSettings(session);
  const file = join(dataDir, "settings.json");
  rmSync(file);
  mkdirSync(file);
  const whisper = settings.card(page, "Whisper model");
  await settings.modelRow(page, "base").getByRole("button", { name: "Base", exact: true }).click();
  const said = await ask(page, "set_settings", { settings: { ...SAVED, whisperModel: "base" } });
  expect(typeof said).toBe("string");
  await expect.poll(() => settings.alert(page).textContent()).toBe(said);
  expect(await settings.pressed(whisper)).toEqual(["Base"]);
});

test("the folder buttons open their folders and show nothing, also when opening fails", async () => {
  const { front, page, dataDir } = await openSettings(session);
  const opened = () => readLog(dataDir).split("\n").filter((l) => l.endsWith(" Opened the logs folder.")).length;
  await page.getByRole("button", { name: "Open logs" }).click();
  await expect.poll(opened).toBe(1);
  await page.getByRole("button", { name: "Open folder" }).click();
  await expect.poll(() => front.hook("/__test/opened")).toEqual([join(dataDir, "logs"), join(dataDir, "recordings")]);
  expect(await settings.alert(page).count()).toBe(0);

  // A file where the logs folder belongs: the command fails, the view stays as it was.
  rmSync(join(dataDir, "logs"), { recursive: true });
  writeFileSync(join(dataDir, "logs"), "");
  await page.getByRole("button", { name: "Open logs" }).click();
  expect(typeof (await ask(page, "open_logs_folder"))).toBe("string");
  expect(await settings.alert(page).count()).toBe(0);
  expect(await page.locator('[data-settings="notice"]').count()).toBe(0);
});
