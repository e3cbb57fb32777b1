// The busy bars pulse, their opacity falling to 0.5 and back every 2 s, and are drawn only a few
// times a second: a computer that renders in software draws every change of the page on its CPU,
// and a bar that changed on every frame kept three of eight cores busy while work was shown.
import { expect, test } from "vitest";
import { nav, openMain } from "./main_frame.js";
import { ask, openMeeting, part } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();
const PERIOD_MS = 2000;
// A frame's time and the time its animations are drawn at may differ by a rounding.
const FRAME_SLACK_MS = 5;

// The opacity of every pulsing bar as drawn on every frame for `ms`: [ms since the first frame,
// [opacity of each bar]].
const frames = (page, ms) =>
  page.evaluate(
    (ms) =>
      new Promise((done) => {
        const seen = [];
        let start;
        const frame = (now) => {
          start ??= now;
          const bars = [...document.querySelectorAll("[data-pulsing]")];
          seen.push([now - start, bars.map((bar) => Number(getComputedStyle(bar).opacity))]);
          if (now - start < ms) requestAnimationFrame(frame);
          else done(seen);
        };
        requestAnimationFrame(frame);
      }),
    ms,
  );

// Two periods of the one pulsing bar shown: between 1 and 0.5, the same again 2 s later, in a few
// steps a second.
async function expectPulse(page) {
  const seen = (await frames(page, 2 * PERIOD_MS + 200)).map(([at, [opacity]]) => [at, opacity]);
  const values = seen.map(([, opacity]) => opacity);
  expect(Math.max(...values)).toBeCloseTo(1, 2);
  expect(Math.min(...values)).toBeCloseTo(0.5, 2);
  const changes = seen.filter(([, opacity], i) => i > 0 && opacity !== seen[i - 1][1]);
  const told = `${changes.length} changes of opacity in ${seen.at(-1)[0].toFixed(0)} ms, ${seen.length} frames`;
  expect(changes.length, told).toBeGreaterThanOrEqual(2 * 4);
  expect(changes.length, told).toBeLessThanOrEqual(2 * 8);
  // Each arrival at half opacity comes one period after the one before. A frame draws the
  // animation as it stands at that frame's time, so a change came after the frame before it and by
  // the frame that shows it: the period lies between those bounds, however late a loaded machine
  // draws its frames.
  const half = Math.min(...values);
  const halves = seen.flatMap(([at, opacity], i) =>
    i > 0 && opacity === half && seen[i - 1][1] !== half ? [[seen[i - 1][0], at]] : [],
  );
  expect(halves.length).toBeGreaterThanOrEqual(2);
  for (let i = 1; i < halves.length; i++) {
    const [[after, by], [nextAfter, nextBy]] = [halves[i - 1], halves[i]];
    const between = `between ${(nextAfter - by).toFixed(0)} and ${(nextBy - after).toFixed(0)} ms`;
    expect(nextAfter - by - FRAME_SLACK_MS, between).toBeLessThanOrEqual(PERIOD_MS);
    expect(nextBy - after + FRAME_SLACK_MS, between).toBeGreaterThanOrEqual(PERIOD_MS);
  }
}

test("a transcribing meeting's bar pulses in the Library and in the Meeting view", async () => {
  const { front, page, ids } = await openMain(session, {
    seed: [{ status: "transcribing", durationMs: 5000, wav: { ms: 1000, channels: 1 } }],
  });
  // No run starts, so no percentage comes: the bars stay pulsing.
  await front.hold("start_processing");
  const [id] = ids;
  await nav(page, "Library").click();
  const entryBar = page.locator(`li[data-meeting="${id}"] [data-entry="bar"] > div`);
  expect(await entryBar.getAttribute("data-pulsing")).toBe("");
  await expectPulse(page);

  await openMeeting(page, id);
  const panelBar = part(page, "bar");
  expect(await panelBar.getAttribute("data-pulsing")).toBe("");
  await expectPulse(page);
});

test("bars that became busy at different times change in the same frames", async () => {
  const { front, page, ids } = await openMain(session, {
    seed: [
      { status: "transcribing", durationMs: 5000, wav: { ms: 1000, channels: 1 } },
      { status: "transcribed", transcript: "Hello.", durationMs: 5000, wav: { ms: 1000, channels: 1 } },
    ],
  });
  await front.hold("start_processing");
  await nav(page, "Library").click();
  const bars = page.locator("[data-pulsing]");
  await expect.poll(() => bars.count()).toBe(1);
  // The second meeting starts transcribing 0.7 s after the first.
  await new Promise((done) => setTimeout(done, 700));
  const second = await ask(page, "get_meeting", { meetingId: ids[1] });
  await front.emit("meeting-updated", { ...second, status: "transcribing" });
  await expect.poll(() => bars.count()).toBe(2);

  const seen = (await frames(page, PERIOD_MS + 200)).map(([, opacities]) => opacities);
  const apart = seen.filter(([a, b]) => a !== b);
  expect(apart.length, `${apart.length} of ${seen.length} frames show the two bars apart`).toBe(0);
  expect(new Set(seen.map(([a]) => a)).size).toBeGreaterThan(2);
});
