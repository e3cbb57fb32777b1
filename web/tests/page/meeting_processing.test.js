// The Meeting view following processing for real: start_processing, the processing job, and the
// fake whisper-cli (which can hold at a gate) and speaker separation in a prepared data folder.
import { expect, test } from "vitest";
import { fakeHome, openMain, progressLine } from "./main_frame.js";
import { ask, errorBox, openMeeting, part } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();
const SEGMENTS = { segments: [[0, 1000, "Hello there."]], language: "en" };
const failedBefore = { status: "error", transcript: "", error: "Whisper stopped last time.", wav: { ms: 2000, channels: 1 } };

test("opening a failed meeting without a transcript runs it again and follows the run", async () => {
  const fakes = fakeHome(session, {
    whisper: (gate) => [
      { stderr_lines: [{ wait_for: gate("start") }, progressLine(37), { wait_for: gate("end") }, progressLine(100)], json: SEGMENTS },
    ],
  });
  const { front, page, ids } = await openMain(session, { home: fakes.home, seed: [failedBefore] });
  const [id] = ids;
  await openMeeting(page, id);

  const line = part(page, "progress").locator("p").first();
  await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe("Transcribing on this PC…");
  expect((await front.commands("start_processing")).map((c) => c.args)).toEqual([{ meetingId: id, force: false }]);
  // A run under way is no failure: the stored text stays hidden.
  expect(await errorBox(page).count()).toBe(0);
  const bar = part(page, "bar");
  expect(await bar.getAttribute("data-pulsing")).toBe("");
  expect(await bar.getAttribute("style")).toContain("width: 40%");

  fakes.open("start");
  await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe("Transcribing on this PC… 37%");
  expect(await bar.getAttribute("style")).toContain("width: 37%");
  expect(await bar.getAttribute("data-pulsing")).toBeNull();
  expect(await page.getByRole("button", { name: "Transcribe again" }).count()).toBe(0);

  fakes.open("end");
  await part(page, "transcript").getByText("Hello there.").waitFor({ timeout: 30000 });
  await expect.poll(() => part(page, "progress").count(), { timeout: 20000 }).toBe(0);
  expect(await errorBox(page).count()).toBe(0);
  await page.getByRole("button", { name: "Transcribe again" }).waitFor();
});

test("a run that fails while the view is open shows the stored failure, and Try again runs it again", async () => {
  const fakes = fakeHome(session, { whisper: () => [{ stderr_lines: [progressLine(10)], exit: 3 }] });
  const { front, page, ids } = await openMain(session, { home: fakes.home, seed: [failedBefore] });
  const [id] = ids;
  await openMeeting(page, id);

  const box = errorBox(page);
  // Starting the run clears the old text; the failure stores its own.
  let stored;
  await expect.poll(async () => {
    stored = await ask(page, "get_meeting", { meetingId: id });
    return stored.status === "error" && stored.error !== failedBefore.error && stored.error !== "";
  }, { timeout: 30000 }).toBe(true);
  await expect.poll(() => box.locator("p").textContent(), { timeout: 20000 }).toBe(stored.error);
  expect(await part(page, "progress").count()).toBe(0);
  expect(await page.getByText("The transcript will land here after Whisper finishes.").count()).toBe(1);

  const sent = (await front.commands("start_processing")).length;
  await box.getByRole("button", { name: "Try again" }).click();
  await expect.poll(async () => (await front.commands("start_processing")).length, { timeout: 10000 }).toBe(sent + 1);
  expect((await front.commands("start_processing")).at(-1).args).toEqual({ meetingId: id, force: false });
  // The run fails again the same way and its text comes back.
  await expect.poll(() => box.locator("p").textContent(), { timeout: 30000 }).toBe(stored.error);
});

test("Transcribe again is offered only with a recording and not while transcribing", async () => {
  const fakes = fakeHome(session, {
    whisper: (gate) => [{ stderr_lines: [{ wait_for: gate("end") }, progressLine(100)], json: SEGMENTS }],
  });
  const { front, page, ids } = await openMain(session, {
    home: fakes.home,
    seed: [
      { status: "transcribed", transcript: "Done.", segments: [{ startMs: 0, endMs: 900, text: "Done.", speaker: "" }], wav: { ms: 1000, channels: 1 } },
    ],
  });
  const [id] = ids;
  await openMeeting(page, id);
  const again = page.getByRole("button", { name: "Transcribe again" });
  await again.click();
  await expect.poll(() => part(page, "progress").count(), { timeout: 20000 }).toBe(1);
  expect(await again.count()).toBe(0);
  expect((await front.commands("start_processing")).at(-1).args).toEqual({ meetingId: id, force: true });
  fakes.open("end");
  await again.waitFor({ timeout: 30000 });

  // The same meeting without a recording path: no playback, nothing to transcribe again.
  const meeting = await ask(page, "get_meeting", { meetingId: id });
  await front.emit("meeting-updated", { ...meeting, wavPath: "" });
  await expect.poll(() => again.count(), { timeout: 10000 }).toBe(0);
  expect(await part(page, "playback").count()).toBe(0);
});

test("playback loads the recording through the asset route and seeks into it", async () => {
  const { page, ids } = await openMain(session, {
    seed: [{ status: "transcribed", transcript: "x", durationMs: 6000, wav: { ms: 6000, channels: 1 } }],
  });
  const ranges = [];
  page.on("request", (r) => {
    if (r.resourceType() === "media") ranges.push(r.headers().range ?? "");
  });
  await openMeeting(page, ids[0]);
  const meeting = await ask(page, "get_meeting", { meetingId: ids[0] });
  const audio = part(page, "playback").locator("audio");
  expect(await audio.getAttribute("src")).toBe(
    await page.evaluate((p) => window.__QUENLIVAR__.convertFileSrc(p, "asset"), meeting.wavPath),
  );
  expect(await audio.getAttribute("controls")).not.toBeNull();
  await expect.poll(() => audio.evaluate((a) => a.duration), { timeout: 20000 }).toBeCloseTo(6, 1);

  await audio.evaluate((a) => {
    a.muted = true;
    a.currentTime = 3;
    return a.play();
  });
  await expect.poll(() => audio.evaluate((a) => a.currentTime), { timeout: 20000 }).toBeGreaterThan(3.05);
  expect(await audio.evaluate((a) => a.currentTime)).toBeLessThan(5.5);
  expect(ranges.some((r) => r.startsWith("bytes="))).toBe(true);
});

test("an update with wrongly typed fields renders safely, and the Library button leads back", async () => {
  const { front, page, ids } = await openMain(session, {
    seed: [{ status: "transcribed", transcript: "Plain.", wav: { ms: 1000, channels: 1 } }],
  });
  const [id] = ids;
  await openMeeting(page, id);
  const library = page.getByRole("navigation").getByRole("button", { name: "Library" });
  expect(await library.getAttribute("data-variant")).toBe("filled");
  expect(await library.getAttribute("aria-current")).toBe("page");

  await front.emit("meeting-updated", {
    id,
    createdMs: "soon",
    wavPath: 7,
    durationMs: "long",
    transcript: 42,
    segments: { 0: { startMs: 0, text: "x" } },
    summaryMd: ["a"],
    language: { code: "en" },
    status: "error",
    error: { text: "x" },
  });
  await expect.poll(() => part(page, "transcript").locator("p").textContent(), { timeout: 10000 }).toBe("42");
  expect(await part(page, "detail").textContent()).toBe("0:00 · ");
  await page.getByText("Notes are off. The transcript is the record.", { exact: false }).waitFor({ timeout: 5000 });

  await library.click();
  await page.getByLabel("Search transcripts").waitFor();
  await page.locator(`li[data-meeting="${id}"]`).waitFor({ timeout: 10000 });
});

test("while speakers are separated the line keeps the transcription's percentage", async () => {
  const fakes = fakeHome(session, {
    whisper: (gate) => [{ stderr_lines: [{ wait_for: gate("start") }, progressLine(37), { wait_for: gate("transcribed") }], json: SEGMENTS }],
    diarize: (gate) => [{ turns: [[0, 1, 0]], raw_lines: [{ wait_for: gate("separated") }] }],
  });
  const { page, ids } = await openMain(session, { home: fakes.home, seed: [{ status: "recorded", wav: { ms: 2000, channels: 1 } }] });
  await openMeeting(page, ids[0]);
  const line = part(page, "progress").locator("p").first();
  await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe("Transcribing on this PC…");
  fakes.open("start");
  await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe("Transcribing on this PC… 37%");

  fakes.open("transcribed");
  await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe("Separating speakers on this PC… 37%");
  expect(await part(page, "bar").getAttribute("style")).toContain("width: 37%");

  fakes.open("separated");
  await part(page, "transcript").getByText("Hello there.").waitFor({ timeout: 30000 });
  await expect.poll(() => part(page, "progress").count(), { timeout: 20000 }).toBe(0);
});
