// The Library view and a recording with processing running for real: start_processing, the
// processing job, and the fake whisper-cli and speaker-separation programs in a prepared data
// folder. The fake whisper-cli can report a percent and then wait until the test opens its gate.
import { writeFileSync } from "node:fs";
import { expect, test } from "vitest";
import { fakeHome, nav, openMain, progressLine as progress } from "./main_frame.js";
import { browserSession } from "./session.js";

const session = browserSession();

// A prepared home whose whisper-cli prints `lines(gate)` on standard error (strings, or
// {wait_for: file} to hold there until the file exists) and then writes one segment.
function preparedHome(lines = () => [progress(100)]) {
  const fakes = fakeHome(session, {
    whisper: (gate) => [{ stderr_lines: lines(gate("g")), json: { segments: [[0, 1000, "Hello there."]], language: "en" } }],
  });
  return { gate: fakes.gate("g"), home: fakes.home };
}

const status = (page, id) => page.locator(`li[data-meeting="${id}"] [data-entry="detail"]`);

test("a stopped recording goes on to Transcribed with no further action", async () => {
  const { page } = await openMain(session, { home: preparedHome().home });
  await page.locator('[data-tour="record-button"]').click();
  await expect.poll(() => page.locator('[data-tour="record-button"]').textContent(), { timeout: 20000 }).toBe("Stop");
  await page.locator('[data-tour="record-button"]').click();
  const detail = page.locator('[data-group="today"] [data-entry="detail"]');
  await expect.poll(() => detail.textContent(), { timeout: 30000 }).toMatch(/ · Transcribed$/);
});

test("a transcribing meeting shows its progress; its update comes first whatever the search", async () => {
  const { gate, home } = preparedHome((file) => [progress(37), { wait_for: file }, progress(100)]);
  const { front, page, ids } = await openMain(session, {
    home,
    seed: [{ status: "transcribing", durationMs: 5000, wav: { ms: 1000, channels: 1 } }],
  });
  await front.hold("start_processing");
  await nav(page, "Library").click();
  const [id] = ids;
  const bar = page.locator(`li[data-meeting="${id}"] [data-entry="bar"] > div`);
  await expect.poll(() => status(page, id).textContent()).toBe("0:05 · Transcribing");
  expect(await bar.getAttribute("style")).toContain("width: 40%");
  expect(await bar.getAttribute("data-pulsing")).toBe("");

  await front.release("start_processing");
  await expect.poll(() => status(page, id).textContent(), { timeout: 20000 }).toBe("0:05 · Transcribing · 37%");
  expect(await bar.getAttribute("style")).toContain("width: 37%");
  expect(await bar.getAttribute("data-pulsing")).toBeNull();

  const before = (await front.commands("list_meetings")).length;
  const typed = async () => (await front.commands("list_meetings")).slice(before).map((c) => c.args.query);
  await page.getByLabel("Search transcripts").pressSequentially("xyz");
  await expect.poll(async () => (await typed()).at(-1)).toBe("xyz");
  await page.getByText("No meetings yet").waitFor();
  // One search at a time: the first key's, then, once each answer is in, the field's text of that
  // moment, up to the last.
  const sent = await typed();
  expect(sent[0]).toBe("x");
  expect(["x", "xy", "xyz"].filter((q) => sent.includes(q))).toEqual(sent);

  writeFileSync(gate, "");
  await expect.poll(() => status(page, id).textContent(), { timeout: 30000 }).toBe("0:05 · Transcribed");
  expect(await page.locator("li[data-meeting]").first().getAttribute("data-meeting")).toBe(id);
  expect(await page.locator(`li[data-meeting="${id}"] [data-entry="bar"]`).count()).toBe(0);
});

test("meetings left recorded are processed after the first load", async () => {
  const { page, ids } = await openMain(session, {
    home: preparedHome().home,
    seed: [
      { status: "recorded", wav: { ms: 1000, channels: 1 } },
      { status: "recorded", wav: { ms: 1000, channels: 1 } },
    ],
  });
  await nav(page, "Library").click();
  for (const id of ids) {
    await expect.poll(() => status(page, id).textContent(), { timeout: 30000 }).not.toMatch(/Recorded$/);
  }
});
