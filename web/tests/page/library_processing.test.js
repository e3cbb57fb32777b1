// The Library view and a recording with processing running for real: start_processing, the
// processing job, and the fake whisper-cli and speaker-separation programs in a prepared data
// folder. The fake whisper-cli can report a percent and then wait until the test opens its gate.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths } from "./harness.js";
import { nav, openMain } from "./main_frame.js";
import { browserSession } from "./session.js";

const session = browserSession();

const progress = (pct) => `whisper_print_progress_callback: progress = ${String(pct).padStart(3)}%`;

// A prepared home whose whisper-cli prints `lines(gate)` on standard error (strings, or
// {wait_for: file} to hold there until the file exists) and then writes one segment.
function preparedHome(lines = () => [progress(100)]) {
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-fakes-"));
  const gate = join(dir, "gate");
  session.later(() => rmSync(dir, { recursive: true, force: true }));
  const scenario = (name, rules) => {
    mkdirSync(join(dir, name));
    writeFileSync(join(dir, name, "scenario.json"), JSON.stringify(rules));
    return join(dir, name, "scenario.json");
  };
  const whisper = scenario("whisper", [{ stderr_lines: lines(gate), json: { segments: [[0, 1000, "Hello there."]], language: "en" } }]);
  const diarize = scenario("diarize", [{ turns: [[0, 1, 0]] }]);
  return {
    gate,
    home: {
      prepared: true,
      fakes: {
        whisper: { program: join(paths.fakesDir, "fake_whisper_cli"), scenario: whisper },
        diarize: { program: join(paths.fakesDir, "fake_diarization"), scenario: diarize },
      },
    },
  };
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
  await page.getByLabel("Search transcripts").pressSequentially("xyz");
  await page.getByText("No meetings yet").waitFor();
  expect((await front.commands("list_meetings")).slice(before).map((c) => c.args.query)).toEqual(["x", "xy", "xyz"]);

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
