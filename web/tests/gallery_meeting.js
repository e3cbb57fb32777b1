// The gallery's states of the Meeting view (see gallery.js for how a state runs). Processing is
// kept from the program (start_processing held) and its progress injected, so each picture stays.
import { seedMeetings } from "./page/main_frame.js";
import { openMeeting } from "./page/meeting_steps.js";

const home = { prepared: true, settings: { summaries: false } };
const CREATED = Date.UTC(2025, 2, 4, 8, 30);
const seg = (startMs, endMs, text, speaker) => ({ startMs, endMs, text, speaker });
const SEGMENTS = [
  seg(0, 4000, "Morning. Shall we start with the budget for the spring release?", "mic"),
  seg(5200, 9000, "Yes. Marketing asked for two more weeks before the launch.", "system"),
  seg(9500, 14000, "That moves the whole plan, so let's write it down as a risk.", "system"),
  seg(15000, 21000, "Agreed. The ticket is QUEN4512SPRINGRELEASEBUDGETANDMARKETINGTIMELINEREVISIONFINALDRAFT.", "1"),
  seg(24000, 30000, "I'll send the numbers tonight.", "2"),
];
const NOTES = [
  "## Summary",
  "",
  "- The spring release budget was reviewed; marketing asked for two more weeks before the launch, which moves the plan.",
  "- Ticket: QUEN4512SPRINGRELEASEBUDGETANDMARKETINGTIMELINEREVISIONFINALDRAFT",
  "",
  "## Actions",
  "",
  "1. Send the numbers tonight.",
].join("\n");
const meeting = (fields) => ({
  createdMs: CREATED,
  durationMs: 1_802_000,
  language: "en",
  transcript: SEGMENTS.map((s) => s.text).join(" "),
  segments: SEGMENTS,
  wav: { ms: 2000, channels: 1 },
  ...fields,
});

// The seeded meeting open, its processing kept from the program.
async function shown(page, front, id) {
  await front.hold("start_processing");
  await page.getByRole("navigation").waitFor({ timeout: 20000 });
  await openMeeting(page, id);
  await page.locator('[data-meeting="transcript"]').waitFor();
}

export const MEETING_STATES = {
  "meeting-transcribing": {
    home,
    main: true,
    seed: (dataDir) => seedMeetings(dataDir, [meeting({ status: "transcribing", transcript: "", segments: [] })]),
    async show(page, front, [id]) {
      await shown(page, front, id);
      await front.emit("transcribe-progress", { meetingId: id, pct: 37 });
      await page.locator('[data-meeting="bar"][style*="37%"]').waitFor();
    },
  },
  "meeting-separating": {
    home,
    main: true,
    seed: (dataDir) => seedMeetings(dataDir, [meeting({ status: "transcribing", transcript: "", segments: [] })]),
    async show(page, front, [id]) {
      await shown(page, front, id);
      await front.emit("transcribe-progress", { meetingId: id, pct: 100 });
      await front.emit("diarize-progress", { meetingId: id, done: false });
      await page.locator('[data-meeting="progress"]').waitFor();
    },
  },
  "meeting-notes": {
    home,
    main: true,
    seed: (dataDir) => seedMeetings(dataDir, [meeting({ status: "summarizing" })]),
    async show(page, front, [id]) {
      await shown(page, front, id);
      for (const token of ["## Summary\n\n", "- The spring release budget ", "was reviewed"]) {
        await front.emit("summary-token", { done: false, meetingId: id, token });
      }
      await page.locator('[data-entry="notes"]').waitFor();
    },
  },
  "meeting-ready": {
    home,
    main: true,
    fullPage: true,
    seed: (dataDir) => seedMeetings(dataDir, [meeting({ status: "ready", summaryMd: NOTES })]),
    async show(page, front, [id]) {
      await shown(page, front, id);
    },
  },
  "meeting-error": {
    home,
    main: true,
    seed: (dataDir) =>
      seedMeetings(dataDir, [
        meeting({ status: "error", error: "Couldn't reach the local engine at http://127.0.0.1:11435." }),
      ]),
    async show(page, front, [id]) {
      await shown(page, front, id);
      await page.getByRole("alert").waitFor();
    },
  },
  "meeting-failed": {
    home,
    main: true,
    seed: (dataDir) => seedMeetings(dataDir, [meeting({ status: "ready", summaryMd: NOTES })]),
    async show(page, front, [id]) {
      // The meeting goes away while the view reads it.
      await front.hold("get_meeting");
      await page.getByRole("navigation").waitFor({ timeout: 20000 });
      await page.getByRole("navigation").getByRole("button").nth(1).click();
      await page.locator(`li[data-meeting="${id}"] button`).first().click();
      await page.evaluate((meetingId) => window.__QUENLIVAR__.invoke("delete_meeting", { meetingId }), id);
      await front.release("get_meeting");
      await page.getByRole("alert").waitFor();
    },
  },
};
