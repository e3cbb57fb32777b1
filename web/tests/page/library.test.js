// The Library view against the real back end, on meetings seeded with the library's own code.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { watchAnswers } from "./harness.js";
import { nav, openMain, recordings } from "./main_frame.js";
import { openMeeting } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();
const DAY = 86_400_000;
// The page's paused clock reads 2025-03-04 09:01 UTC, 10:01 in Madrid, whose day began at 23:00 UTC.
const MADRID_TODAY = Date.UTC(2025, 2, 3, 23, 0);

const done = (fields) => ({ status: "transcribed", transcript: "Budget review for the spring.", ...fields });

async function openLibrary(options) {
  const opened = await openMain(session, options);
  await opened.page.getByRole("navigation").getByRole("button", { name: /^(Library|Archivo)$/ }).click();
  return opened;
}

const entries = (page) => page.locator("li[data-meeting]");
const entry = (page, id) => page.locator(`li[data-meeting="${id}"]`);
const captions = (page) => page.locator("section[data-group] h2").allTextContents();

test("an empty library says so", async () => {
  const { page } = await openLibrary();
  await page.getByText("No meetings yet").waitFor();
  await page.getByText("A recording shows up here after you stop it.", { exact: false }).waitFor();
  expect(await page.getByText("Loading meetings saved on this PC…").count()).toBe(0);
});

test("meetings fall under today, yesterday and earlier by the local day", async () => {
  const { page, ids } = await openLibrary({
    page: { clock: true, timezoneId: "Europe/Madrid" },
    seed: [
      done({ createdMs: MADRID_TODAY }),
      done({ createdMs: MADRID_TODAY - 1 }),
      done({ createdMs: MADRID_TODAY - DAY }),
      done({ createdMs: MADRID_TODAY - DAY - 1 }),
    ],
  });
  await entries(page).first().waitFor();
  expect(await captions(page)).toEqual(["Today", "Yesterday", "Earlier"]);
  const under = (group) => page.locator(`section[data-group="${group}"] li`).evaluateAll((li) => li.map((e) => e.dataset.meeting));
  expect(await under("today")).toEqual([ids[0]]);
  expect(await under("yesterday")).toEqual([ids[1], ids[2]]);
  expect(await under("earlier")).toEqual([ids[3]]);
});

// The keeper sends again whenever the list changes (an update of a meeting it handed on, too), and
// requests travel on connections of their own: what is promised is the set of meetings handed on,
// each without force, not the order or the count.
test("the first load hands every unfinished meeting to processing", async () => {
  const { front, page, ids } = await openLibrary({
    seed: [
      { status: "recorded", createdMs: 4000 },
      done({ createdMs: 3000 }),
      { status: "summarizing", transcript: "x", createdMs: 2000 },
      { status: "error", error: "No model.", createdMs: 1000 },
    ],
  });
  await entries(page).first().waitFor();
  const handedOn = async () => {
    const sent = (await front.commands("start_processing")).map((c) => c.args);
    return { meetings: [...new Set(sent.map((a) => a.meetingId))].sort(), forced: sent.filter((a) => a.force !== false) };
  };
  await expect.poll(handedOn).toEqual({ meetings: [ids[0], ids[2]].sort(), forced: [] });
});

// A run that ends while the list is read: the answer, read before, comes after the update.
test("an update that came while the list was out is not undone by the list's answer", async () => {
  const { front, page, ids } = await openMain(session, {
    seed: [{ status: "transcribing", transcript: "x", createdMs: 2000, durationMs: 5000 }, done({ createdMs: 1000 })],
  });
  await front.hold("list_meetings");
  const before = (await front.commands("list_meetings")).length;
  await page.getByRole("navigation").getByRole("button", { name: "Library" }).click();
  await front.awaitCommands("list_meetings", before + 1);
  await front.emit("meeting-updated", { id: ids[0], createdMs: 2000, durationMs: 5000, status: "transcribed" });
  // Events and answers reach the page in the order they were sent: the update comes first.
  await front.release("list_meetings");
  await entry(page, ids[1]).waitFor();
  expect(await entry(page, ids[0]).locator('[data-entry="detail"]').textContent()).toMatch(/ · Transcribed$/);
});

test("keys typed while a search is out send only the field's last text after it, and the list answers that text", async () => {
  const { front, page, ids } = await openLibrary({
    seed: [
      done({ transcript: "The plan for the team.", createdMs: 3000 }),
      done({ transcript: "The plan for next week.", createdMs: 2000 }),
      done({ transcript: "Nothing to report.", createdMs: 1000 }),
    ],
  });
  await expect.poll(() => entries(page).count()).toBe(3);
  // Every count of entries the list shows from here on.
  await page.evaluate(() => {
    window.__shownCounts = [];
    new MutationObserver(() => window.__shownCounts.push(document.querySelectorAll("li[data-meeting]").length))
      .observe(document.querySelector("main"), { childList: true, subtree: true });
  });
  const before = (await front.commands("list_meetings")).length;
  const queries = async () => (await front.commands("list_meetings")).slice(before).map((c) => c.args.query);

  await front.hold("list_meetings");
  const field = page.getByLabel("Search transcripts");
  await field.pressSequentially("plan team");
  // Each key shows at once, while only the first text has been sent.
  expect(await field.inputValue()).toBe("plan team");
  await expect.poll(queries).toEqual(["p"]);
  await front.release("list_meetings");

  await expect.poll(() => entries(page).evaluateAll((li) => li.map((e) => e.dataset.meeting))).toEqual([ids[0]]);
  expect(await queries()).toEqual(["p", "plan team"]);
  // The answer for "p" (no meeting: a search matches whole words) was never shown.
  expect(await page.evaluate(() => window.__shownCounts.filter((n) => n !== 3 && n !== 1))).toEqual([]);
});

describe("deleting", () => {
  test("asks first, then removes the meeting, its WAV and its Markdown copy", async () => {
    const { front, page, ids, dataDir } = await openLibrary({ seed: [done({ wav: { ms: 1000, channels: 1 } })] });
    const [id] = ids;
    const [wavPath] = recordings(dataDir);
    const markdown = join(dataDir, "transcripts", `${id}.md`);
    expect(existsSync(wavPath) && existsSync(markdown)).toBe(true);

    const dialog = page.getByRole("alertdialog");
    await entry(page, id).getByRole("button", { name: "Delete" }).click();
    await dialog.getByText("Delete this meeting?").waitFor();
    expect(await page.evaluate(() => document.activeElement.textContent)).toBe("Cancel");
    // The page behind is blurred by a filter of its own, which a web view without compositing
    // draws too (a backdrop filter it does not).
    const pageFilter = () => page.evaluate(() => getComputedStyle(document.getElementById("root")).filter);
    expect(await pageFilter()).toBe("blur(4px)");
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await pageFilter()).toBe("none");

    await front.hold("delete_meeting");
    await entry(page, id).getByRole("button", { name: "Delete" }).click();
    await dialog.getByRole("button", { name: "Delete meeting" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await entries(page).count()).toBe(1);
    await front.release("delete_meeting");
    await expect.poll(() => entries(page).count()).toBe(0);
    expect(existsSync(wavPath) || existsSync(markdown)).toBe(false);
  });

  // A run that was ending when its meeting was deleted sends its update late: before the deletion
  // answers, while the list that follows it is out (laid over that list's answer), or after.
  const detail = (page, id) => entry(page, id).locator('[data-entry="detail"]').textContent();
  const listed = (page) => entries(page).evaluateAll((li) => li.map((e) => e.dataset.meeting));
  const update = (front, id, durationMs) =>
    front.emit("meeting-updated", { id, createdMs: 2000, durationMs, status: "transcribed" });
  const confirmDelete = async (page, id) => {
    await entry(page, id).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete meeting" }).click();
  };

  // Goes on from a deletion that has answered with the list that follows it held (the first list
  // request since `answers` began): the late updates, while that list is out and after it has
  // answered, never show the meeting again.
  async function lateUpdates({ front, page, ids: [gone, kept] }, answers) {
    await update(front, gone, 7000);
    await front.release("list_meetings");
    await answers.received("list_meetings");
    await entry(page, kept).waitFor();
    expect(await entry(page, gone).count()).toBe(0);
    // Events reach the page in the order sent: once the later one shows, the first was handled.
    await update(front, gone, 8000);
    await update(front, kept, 9000);
    await expect.poll(() => detail(page, kept)).toMatch(/^0:09 · /);
    expect(await listed(page)).toEqual([kept]);
  }

  test("a late update of a meeting deleted in the Library does not bring it back", async () => {
    const opened = await openLibrary({ seed: [done({ createdMs: 2000 }), done({ createdMs: 1000 })] });
    const { front, page, ids: [gone] } = opened;
    // A deletion the program refuses leaves the meeting listed, and its updates show.
    await front.fail("delete_meeting", "The meeting could not be deleted.");
    await confirmDelete(page, gone);
    await front.awaitCommands("delete_meeting", 1);
    await update(front, gone, 5000);
    await expect.poll(() => detail(page, gone)).toMatch(/^0:05 · /);

    await front.hold("delete_meeting");
    await confirmDelete(page, gone);
    await front.awaitCommands("delete_meeting", 2);
    await update(front, gone, 6000);
    await expect.poll(() => detail(page, gone)).toMatch(/^0:06 · /);
    const lists = (await front.commands("list_meetings")).length;
    const answers = await watchAnswers(page);
    await front.hold("list_meetings");
    await front.release("delete_meeting");
    await front.awaitCommands("list_meetings", lists + 1);
    await lateUpdates(opened, answers);
  });

  test("a late update of a meeting deleted in the Meeting view does not bring it back to the Library", async () => {
    const opened = await openMain(session, { seed: [done({ createdMs: 2000 }), done({ createdMs: 1000 })] });
    const { front, page, ids: [gone] } = opened;
    await openMeeting(page, gone);
    await page.locator('[data-meeting="transcript"]').waitFor();
    const lists = (await front.commands("list_meetings")).length;
    const answers = await watchAnswers(page);
    await front.hold("list_meetings");
    await page.locator('[data-view="meeting"]').getByRole("button", { name: "Delete", exact: true }).click();
    await front.awaitCommands("list_meetings", lists + 1);
    await lateUpdates(opened, answers);
  });

  // The Library that sent the deletion is gone when it answers; the one open then read its list
  // before the deletion.
  test("a deletion that answers after the Library was opened again takes the meeting out of it", async () => {
    const { front, page, ids: [gone, kept] } = await openLibrary({
      seed: [done({ createdMs: 2000 }), done({ createdMs: 1000 })],
    });
    const answers = await watchAnswers(page);
    await front.hold("delete_meeting");
    await confirmDelete(page, gone);
    await front.awaitCommands("delete_meeting", 1);
    await nav(page, "Record").click();
    await nav(page, "Library").click();
    await entry(page, gone).waitFor();
    await front.release("delete_meeting");
    await answers.received("delete_meeting");
    await expect.poll(() => listed(page)).toEqual([kept]);
  });

  test("reads in Spanish", async () => {
    const { page, ids } = await openLibrary({ page: { locale: "es-ES" }, seed: [done()] });
    await entry(page, ids[0]).getByRole("button", { name: "Eliminar" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("¿Eliminar esta reunión?").waitFor();
    await dialog.getByRole("button", { name: "Eliminar reunión" }).waitFor();
    await dialog.getByRole("button", { name: "Cancelar" }).click();
  });
});
