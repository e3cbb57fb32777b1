import { expect, test } from "vitest";
import { frameRect, TOUR_STEPS, viewToAsk } from "./tour.js";

test("the steps, their targets and views", () => {
  expect(TOUR_STEPS.map((s) => [s.text, s.target, s.view])).toEqual([
    ["tourRecord", "record-button", "record"],
    ["tourSources", "record-sources", "record"],
    ["tourTranscript", "settings-transcript", "settings"],
    ["tourReport", "settings-language", "settings"],
    ["tourLibrary", "nav-library", "record"],
  ]);
});

test("a view is asked for at the start and where a step's view differs from the step before", () => {
  expect(TOUR_STEPS.map((_, i) => viewToAsk(i))).toEqual(["record", null, "settings", null, "record"]);
});

test("the frame lies 8 px outside the target", () => {
  expect(frameRect({ top: 100, left: 50.5, width: 112, height: 112 })).toEqual({
    top: 92,
    left: 42.5,
    width: 128,
    height: 128,
  });
});
