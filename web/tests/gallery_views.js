// The gallery's states of the Record and Library views (see gallery.js for how a state runs).
// The page's paused clock reads 2025-03-04 09:01 UTC.
import { MEETING_STATES } from "./gallery_meeting.js";
import { seedMeetings } from "./page/main_frame.js";

const home = { prepared: true, settings: { summaries: false } };
const recordButton = (page) => page.locator('[data-tour="record-button"]');
async function toLibrary(page) {
  await page.getByRole("navigation").waitFor({ timeout: 20000 });
  await page.getByRole("navigation").getByRole("button").nth(1).click();
}

async function startRecording(page) {
  await recordButton(page).click({ timeout: 20000 });
  await page.locator('[data-tour="record-button"][aria-pressed="true"]').waitFor({ timeout: 20000 });
}

// A recording 12:34 in, told `event` by the recorder; `shown` waits until the page shows it.
const recordingTold = (event, shown) => ({
  home,
  main: true,
  fullPage: true,
  async show(page, front) {
    await startRecording(page);
    await page.clock.runFor(754_000);
    await front.emit("recorder-event", event);
    await shown(page);
  },
});

const TODAY = Date.UTC(2025, 2, 4);
const HOUR = 3_600_000;
const seeded = (createdMs, fields) => ({
  createdMs,
  status: "transcribed",
  transcript: "Budget review.",
  durationMs: 1_802_000,
  ...fields,
});

export const VIEW_STATES = {
  "record-idle": {
    home,
    main: true,
    fullPage: true,
    async show(page) {
      await recordButton(page).waitFor();
    },
  },
  "record-arming": {
    home,
    main: true,
    async show(page, front) {
      await front.hold("recorder_start");
      await recordButton(page).click();
      await page.locator('[data-tour="record-button"]:disabled').waitFor();
    },
  },
  "record-stopping": {
    home,
    main: true,
    async show(page, front) {
      await startRecording(page);
      await front.hold("recorder_stop");
      await recordButton(page).click();
      await page.locator('[data-tour="record-button"]:disabled').waitFor();
    },
  },
  "record-recording": recordingTold(
    { event: "source_lost", source: "system", message: "The audio device disconnected. Recording continues with the remaining source." },
    async (page) => {
      await page.locator('[data-record="warning"]').waitFor();
      await page.locator("[data-lit]").first().waitFor();
    },
  ),
  // The recorder said the recording failed: its error, the line saying Stop keeps what was
  // recorded, a clock standing at 12:34 and a meter that stays dark.
  "record-failed": recordingTold(
    { event: "error", message: "Couldn't write the recording: No space left on device (os error 28)" },
    async (page) => {
      await page.locator('[data-record="error"]').waitFor();
      await page.locator('[data-record="ended"]').waitFor();
      await page.waitForFunction(() => !document.querySelector("[data-lit]"));
    },
  ),
  "library-empty": {
    home,
    main: true,
    async show(page) {
      await toLibrary(page);
      await page.locator(".border-dashed").waitFor();
    },
  },
  "library-groups": {
    home,
    main: true,
    fullPage: true,
    seed: (dataDir) =>
      seedMeetings(dataDir, [
        seeded(TODAY + 8 * HOUR, { status: "transcribing", transcript: "", durationMs: 2_712_000 }),
        seeded(TODAY + 7 * HOUR, { status: "ready", summaryMd: "- Budget approved." }),
        seeded(TODAY - 8 * HOUR, { durationMs: 5000 }),
        seeded(TODAY - 20 * 24 * HOUR, { status: "error", error: "No model." }),
      ]),
    async show(page, front, ids) {
      // Kept from the program, so the busy entry stays busy.
      await front.hold("start_processing");
      await toLibrary(page);
      await page.locator("li[data-meeting]").first().waitFor();
      await front.emit("transcribe-progress", { meetingId: ids[0], pct: 37 });
      await page.locator('[data-entry="bar"] > div[style*="37%"]').waitFor();
    },
  },
  "library-delete": {
    home,
    main: true,
    seed: (dataDir) => seedMeetings(dataDir, [seeded(TODAY + 8 * HOUR), seeded(TODAY + 6 * HOUR)]),
    async show(page) {
      await toLibrary(page);
      await page.locator("li[data-meeting] button").nth(1).click();
      await page.getByRole("alertdialog").waitFor();
    },
  },
  ...MEETING_STATES,
};
