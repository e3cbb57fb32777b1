// The tour's first two steps frame the Record view's record button and sources row (as an ordinary
// browser tab shows them: no program needed).
import { test } from "vitest";
import { openPage } from "./harness.js";
import { outsideSession } from "./session.js";
import { expectFramed, tour } from "./tour_steps.js";

const session = outsideSession();

test.each([
  [1120, 800],
  [390, 640],
])("at %d × %d step 1 frames the record button and step 2 the sources row", async (width, height) => {
  const page = await openPage(session.browser, session.site.url, { viewport: { width, height } });
  session.later(() => page.context().close());
  await tour.card(page).waitFor();
  await expectFramed(page, page.locator('[data-tour="record-button"]'));
  await tour.next(page);
  await expectFramed(page, page.locator('[data-tour="record-sources"]'));
});
