// The tour inside the program's window, against the real back end: it waits for the Boot screen,
// its framed record button records, it frames the transcript card once Settings has loaded, and a
// first run keeps the language the page showed it in.
import { basename, join } from "node:path";
import { expect, test } from "vitest";
import { makeHome, openPage, paths, programFolder, readSettings, removeHome, startProgram } from "./harness.js";
import { browserSession } from "./session.js";
import { openMain, settings, showSettings } from "./settings_steps.js";
import { expectFramed, tour } from "./tour_steps.js";

const session = browserSession();

test("opens after the Boot screen, lets the framed button record, and frames a card that loads late", async () => {
  const { front, page } = await openMain(session, { tour: true, hold: "prepare_local_runtime" });
  await page.getByRole("progressbar").waitFor();
  await tour.settled(page);
  expect(await tour.card(page).count()).toBe(0);
  await front.release("prepare_local_runtime");
  await page.getByRole("navigation").waitFor({ timeout: 60000 });
  await tour.card(page).waitFor();

  const record = page.locator('[data-tour="record-button"]');
  await expectFramed(page, record);
  // The page under the dimming takes the click.
  await record.click();
  await expect.poll(async () => (await front.commands("recorder_start")).length).toBe(1);

  await tour.next(page);
  // The Settings view loads after its step began: held back, then answered.
  await front.hold("model_inventory");
  await tour.next(page);
  await expect.poll(() => tour.view(page)).toBe("settings");
  await tour.settled(page);
  expect(await tour.frame(page).count()).toBe(0);
  await front.release("model_inventory");
  await expectFramed(page, page.locator('[data-tour="settings-transcript"]'));
});

// Settings makes the saved language the page's when it opens: the first-run choice must have saved
// the language shown, or the tour's third step would turn the page English.
test("a first run in a Spanish browser stays Spanish through the tour's Settings steps and a reload", async () => {
  const { home, dataDir } = makeHome({ prepared: true });
  session.later(() => removeHome(home));
  const front = await startProgram({ home, program: join(programFolder(home), basename(paths.front)) });
  session.later(() => front.stop());
  const page = await openPage(session.browser, front.url, { locale: "es-ES" });
  session.later(() => page.context().close());
  const spanish = async () => {
    expect(await settings.navLabels(page)).toEqual(["Grabar", "Archivo", "Ajustes"]);
    expect(await settings.pressed(settings.language(page))).toEqual(["Español"]);
  };

  await page.getByRole("button", { name: /^Solo transcripción/ }).click();
  await tour.card(page).waitFor({ timeout: 60000 });
  await tour.next(page, "Siguiente");
  await tour.next(page, "Siguiente");
  await expectFramed(page, settings.transcript(page));
  await spanish();
  await tour.next(page, "Siguiente");
  await tour.next(page, "Siguiente");
  await tour.card(page).getByRole("button", { name: "Empezar" }).click();
  await tour.card(page).waitFor({ state: "detached" });
  expect(readSettings(dataDir)).toMatchObject({ locale: "es", summaries: false });

  await page.reload();
  await page.getByRole("navigation").waitFor({ timeout: 60000 });
  await showSettings(page);
  await spanish();
  expect(await page.evaluate(() => localStorage.getItem("quenlivar-locale"))).toBe("es");
});
