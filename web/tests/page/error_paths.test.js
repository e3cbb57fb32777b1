// The views' error paths against the real back end: the front refuses one command with a text of
// the program's own kind (see startProgram's `fail`), and each view shows it in its place and goes
// on as its rules say.
import { expect, test } from "vitest";
import { watchAnswers } from "./harness.js";
import { nav, openMain } from "./main_frame.js";
import { errorBox, openMeeting, part } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();

const view = (page) => page.locator("main").getAttribute("data-view");
const recordButton = (page) => page.locator('[data-tour="record-button"]');
const recordError = (page) => page.locator('[data-record="error"]');
const clock = (page) => page.locator('[data-record="clock"]');
const caption = (page) => page.locator('[data-record="caption"]');
const entries = (page) => page.locator("li[data-meeting]");
const mainAlert = (page) => page.getByRole("main").getByRole("alert");
const MEETING = {
  status: "transcribed",
  transcript: "Budget review.",
  segments: [{ startMs: 0, endMs: 900, text: "Budget review.", speaker: "" }],
  wav: { ms: 1000, channels: 1 },
};

async function openLibrary(page) {
  await nav(page, "Library").click();
  await page.getByLabel("Search transcripts").waitFor();
}

// Each row: the meetings seeded, the commands refused ([name, text], in order), whether the page's
// clock is paused (moved by page.clock.runFor only), and the steps.
test.each([
  ["Record: a failed start shows its text and leaves the view idle", { fail: [["recorder_start", "No capture device is available."]] },
    async ({ page }) => {
      await recordButton(page).click();
      await recordError(page).getByText("No capture device is available.", { exact: true }).waitFor();
      expect(await recordButton(page).textContent()).toBe("Record");
      expect(await recordButton(page).getAttribute("aria-pressed")).toBe("false");
      expect(await page.getByRole("switch", { name: "Microphone" }).isDisabled()).toBe(false);
      expect(await clock(page).textContent()).toBe("00:00");
    }],
  ["Record: a failed stop goes back to recording with the clock running",
    { fail: [["recorder_stop", "The recorder didn't respond."]], clock: true },
    async ({ page }) => {
      await recordButton(page).click();
      await expect.poll(() => recordButton(page).getAttribute("aria-pressed"), { timeout: 20000 }).toBe("true");
      await page.clock.runFor(2_000);
      await recordButton(page).click();
      await recordError(page).getByText("The recorder didn't respond.", { exact: true }).waitFor({ timeout: 20000 });
      expect(await recordButton(page).textContent()).toBe("Stop");
      expect(await recordButton(page).getAttribute("aria-pressed")).toBe("true");
      expect(await caption(page).textContent()).toBe("Recording");
      await page.clock.runFor(3_000);
      await expect.poll(() => clock(page).textContent()).toBe("00:05");
      // The recording is still there: the next Stop saves it.
      await recordButton(page).click();
      await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
    }],
  ["Library: a failed load shows its text with a retry that loads again",
    { seed: [MEETING], fail: [["list_meetings", "Couldn't read the meeting library: database is locked"]] },
    async ({ page, front }) => {
      await openLibrary(page);
      const alert = mainAlert(page);
      await alert.getByText("Couldn't read the meeting library: database is locked", { exact: true }).waitFor();
      expect(await entries(page).count()).toBe(0);
      expect(await page.getByText("No meetings yet").count()).toBe(0);
      await alert.getByRole("button", { name: "Try again" }).click();
      await entries(page).first().waitFor();
      expect(await alert.count()).toBe(0);
      expect((await front.commands("list_meetings")).map((c) => c.args)).toEqual([{ query: "" }, { query: "" }]);
    }],
  ["Library: a failed load without a text shows the library's own", { fail: [["list_meetings", ""]] },
    async ({ page }) => {
      await openLibrary(page);
      await mainAlert(page).getByText("Couldn't read the meeting library.", { exact: true }).waitFor();
      await mainAlert(page).getByRole("button", { name: "Try again" }).waitFor();
    }],
  ["Library: a failed deletion shows nothing and keeps the list",
    { seed: [MEETING], fail: [["delete_meeting", "Couldn't delete the meeting: disk I/O error"]] },
    async ({ page, front, ids, answers }) => {
      await openLibrary(page);
      await entries(page).first().waitFor();
      const loads = (await front.commands("list_meetings")).length;
      await entries(page).getByRole("button", { name: "Delete" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Delete meeting" }).click();
      await answers.received("delete_meeting");
      expect(await page.getByRole("alertdialog").count()).toBe(0);
      expect(await mainAlert(page).count()).toBe(0);
      expect(await entries(page).evaluateAll((li) => li.map((e) => e.dataset.meeting))).toEqual(ids);
      expect(await front.commands("list_meetings")).toHaveLength(loads);
    }],
  ["Meeting: a failed first read shows its text, and the second read's meeting under it",
    { seed: [MEETING], fail: [["get_meeting", "Couldn't read the meeting: disk I/O error"]] },
    async ({ page, front, ids }) => {
      await openMeeting(page, ids[0]);
      await errorBox(page).getByText("Couldn't read the meeting: disk I/O error", { exact: true }).waitFor();
      await part(page, "transcript").getByText("Budget review.").waitFor();
      expect((await front.commands("get_meeting")).map((c) => c.args)).toEqual([{ meetingId: ids[0] }, { meetingId: ids[0] }]);
    }],
  ["Meeting: two failed reads show the text alone, with the way back",
    { seed: [MEETING], fail: [["get_meeting", "Couldn't read the meeting: disk I/O error"], ["get_meeting", "Couldn't read the meeting: disk I/O error"]] },
    async ({ page, ids, answers }) => {
      await openMeeting(page, ids[0]);
      const box = errorBox(page);
      await box.getByText("Couldn't read the meeting: disk I/O error", { exact: true }).waitFor();
      await answers.received("get_meeting", 2);
      expect(await part(page, "transcript").count()).toBe(0);
      await box.getByRole("button", { name: "Library" }).click();
      await expect.poll(() => view(page)).toBe("library");
    }],
])("%s", async (_, { seed = [], fail, clock = false }, steps) => {
  const opened = await openMain(session, { seed, page: { clock } });
  const answers = await watchAnswers(opened.page);
  for (const [cmd, error] of fail) await opened.front.fail(cmd, error);
  await steps({ ...opened, answers });
});
