// The first-run tour as an ordinary browser tab shows it: the page needs no program for its steps,
// its frame and its card.
import { expect, test } from "vitest";
import { openPage } from "./harness.js";
import { outsideSession } from "./session.js";
import { expectFramed, tour } from "./tour_steps.js";

const session = outsideSession();

async function open(options) {
  const page = await openPage(session.browser, session.site.url, options);
  session.later(() => page.context().close());
  await tour.card(page).waitFor();
  return page;
}

test("walks the five steps through the views, frames the header's Library button last, and is done once", async () => {
  const page = await open();
  expect(await tour.counter(page)).toBe("1 / 5");
  expect(await tour.view(page)).toBe("record");
  await tour.next(page);
  expect(await tour.counter(page)).toBe("2 / 5");
  await tour.next(page);
  await expect.poll(() => tour.view(page)).toBe("settings");
  // No program here, so no transcript card: the card shows, with no frame and nothing dimmed.
  await tour.settled(page);
  expect(await tour.frame(page).count()).toBe(0);
  expect(await tour.card(page).getByText("Whisper figures out whether").count()).toBe(1);
  await tour.next(page);
  expect(await tour.counter(page)).toBe("4 / 5");
  expect(await tour.view(page)).toBe("settings");
  await tour.next(page);
  await expect.poll(() => tour.view(page)).toBe("record");
  await expectFramed(page, page.locator('[data-tour="nav-library"]'));
  expect(await tour.frame(page).evaluate((e) => getComputedStyle(e).boxShadow)).toContain("9999px");
  expect(await tour.card(page).getByRole("button").allTextContents()).toEqual(["Skip", "Start"]);
  await tour.card(page).getByRole("button", { name: "Start" }).click();
  await tour.card(page).waitFor({ state: "detached" });
  expect(await page.evaluate(() => localStorage.getItem("quenlivar-tour"))).toBe("done");
});

test("Skip on the first step ends the tour for good", async () => {
  const page = await open();
  await tour.card(page).getByRole("button", { name: "Skip" }).click();
  await tour.card(page).waitFor({ state: "detached" });
  expect(await page.evaluate(() => localStorage.getItem("quenlivar-tour"))).toBe("done");
  await page.reload();
  await page.getByRole("navigation").waitFor();
  await tour.settled(page);
  expect(await tour.card(page).count()).toBe(0);
});

test("the frame follows its element when the window is resized", async () => {
  const page = await open();
  for (let i = 0; i < 4; i++) await tour.next(page);
  const library = page.locator('[data-tour="nav-library"]');
  await expectFramed(page, library);
  const before = await tour.frame(page).boundingBox();
  // Narrow: the header stacks, so the button moves.
  await page.setViewportSize({ width: 390, height: 640 });
  await expect.poll(async () => (await tour.frame(page).boundingBox()).x).not.toBe(before.x);
  await expectFramed(page, library);
});

test("a step never takes the user back to a view of the same kind as the step before", async () => {
  const page = await open();
  // The page under the dimming still takes clicks.
  await page.getByRole("navigation").getByRole("button", { name: "Library" }).click();
  await expect.poll(() => tour.view(page)).toBe("library");
  await tour.next(page);
  expect(await tour.counter(page)).toBe("2 / 5");
  await tour.settled(page);
  expect(await tour.view(page)).toBe("library");
  // The sources row is not on the Library view: nothing framed.
  expect(await tour.frame(page).count()).toBe(0);
});

test("at 390 × 640 the card keeps 1rem from the edges and leaves the Library button free", async () => {
  const page = await open({ viewport: { width: 390, height: 640 } });
  for (let i = 0; i < 4; i++) await tour.next(page);
  const library = page.locator('[data-tour="nav-library"]');
  await expectFramed(page, library);
  const card = await tour.card(page).boundingBox();
  expect(card.x).toBeCloseTo(16, 0);
  expect(card.x + card.width).toBeCloseTo(390 - 16, 0);
  expect(card.y + card.height).toBeCloseTo(640 - 16, 0);
  expect(card.y).toBeGreaterThanOrEqual(0);
  const button = await library.boundingBox();
  expect(button.y + button.height).toBeLessThan(card.y);
});

test("speaks Spanish in a Spanish page", async () => {
  const page = await open({ locale: "es-ES" });
  expect(await tour.card(page).getByRole("button").allTextContents()).toEqual(["Saltar", "Siguiente"]);
  expect(await tour.card(page).getByRole("heading").textContent()).toBe("Cómo funciona Quenlivar");
  for (let i = 0; i < 4; i++) await tour.next(page, "Siguiente");
  expect(await tour.card(page).getByRole("button").allTextContents()).toEqual(["Saltar", "Empezar"]);
});
