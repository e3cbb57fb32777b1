// The tour inside the program's window, against the real back end: it waits for the Boot screen,
// its framed record button records, and it frames the transcript card once Settings has loaded.
import { expect, test } from "vitest";
import { browserSession } from "./session.js";
import { openMain } from "./settings_steps.js";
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
