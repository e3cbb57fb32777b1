// What the tour's page tests share: finding the tour's parts and checking a frame.
import { expect } from "vitest";

export const tour = {
  card: (page) => page.getByRole("dialog", { name: /Quenlivar/ }),
  frame: (page) => page.locator("[data-tour-frame]"),
  counter: (page) => tour.card(page).locator("p").first().textContent(),
  view: (page) => page.getByRole("main").getAttribute("data-view"),
  async next(page, label = "Next") {
    const before = await tour.counter(page);
    await tour.card(page).getByRole("button", { name: label }).click();
    await expect.poll(() => tour.counter(page)).not.toBe(before);
  },
  // Two display frames: the step's lookup has run.
  settled: (page) =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))),
};

// The frame lies 8 px outside the element on every side.
export async function expectFramed(page, element) {
  await expect
    .poll(async () => {
      const frame = await tour.frame(page).boundingBox();
      const box = await element.boundingBox();
      if (!frame || !box) return null;
      return [frame.x - box.x, frame.y - box.y, frame.width - box.width, frame.height - box.height].map((d) =>
        Math.round(d),
      );
    })
    .toEqual([-8, -8, 16, 16]);
}
