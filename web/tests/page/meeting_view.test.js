// The Meeting view on seeded meetings: the merged and captioned transcript, outside text shown as
// text, the notes card with notes off or unset, retry with notes off, export, copy and delete.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { openPage, watchAnswers, writeSettings } from "./harness.js";
import { openMain, recordings } from "./main_frame.js";
import { ask, errorBox, MARKUP, openMeeting, part, shownEntries } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();

const seg = (startMs, endMs, text, speaker) => ({ startMs, endMs, text, speaker });
const MERGE_CASES = {
  status: "ready",
  transcript: "Hello world Hi recognition again",
  summaryMd: `## Key points\n\n- ${MARKUP}\n-   spaced   out`,
  wav: { ms: 1000, channels: 1 },
  segments: [
    seg(0, 1000, "Hello", "mic"),
    seg(2000, 3000, "world", "mic"),
    seg(3500, 4000, "Hi", "system"),
    seg(10000, 11000, "recog-", "2"),
    seg(11500, 12000, "nition", "2"),
    seg(15000, 16000, "again", "2"),
    seg(17000, 17500, "   ", "2"),
    seg(20000, 21000, MARKUP, ""),
  ],
};
const EXPECTED = (mic, system, speaker2) => [
  ["0:00", mic, "Hello world"],
  ["0:04", system, "Hi"],
  ["0:10", speaker2, "recognition"],
  ["0:15", null, "again"],
  ["0:20", null, MARKUP],
];

// The program's page in Spanish, in place of `page`: the front serves one page at a time.
async function spanishPage(page, front) {
  await page.context().close();
  const es = await openPage(session.browser, front.url, { storage: { "quenlivar-tour": "done", "quenlivar-locale": "es" } });
  session.later(() => es.context().close());
  await es.getByRole("navigation").waitFor({ timeout: 20000 });
  return es;
}

const noMarkup = (page) => page.evaluate(() => [document.querySelectorAll("main img").length, window.__pwned]);

test("the transcript merges and captions its segments; outside text stays text", async () => {
  const { front, page, ids } = await openMain(session, {
    seed: [MERGE_CASES, { status: "error", transcript: "Kept.", summaryMd: "Kept.", error: MARKUP }],
  });
  await openMeeting(page, ids[0]);
  await expect.poll(() => shownEntries(page), { timeout: 10000 }).toEqual(EXPECTED("This computer", "Call / playback", "Speaker 2"));
  expect(await part(page, "transcript").locator("ol > li").first().locator('[data-entry="time"]').evaluate(
    (e) => getComputedStyle(e).fontVariantNumeric,
  )).toBe("tabular-nums");
  // The notes keep their line breaks and runs of blanks; the Markdown is not rendered.
  const notes = part(page, "notes").locator('[data-entry="notes"]');
  expect(await notes.textContent()).toBe(MERGE_CASES.summaryMd);
  expect(await notes.evaluate((e) => getComputedStyle(e).whiteSpace)).toBe("pre-wrap");
  expect(await part(page, "notes").locator("h1, h2 + h2, ul").count()).toBe(0);
  expect(await noMarkup(page)).toEqual([0, undefined]);

  // A failed meeting with a transcript stays as stored and shows its stored failure as text.
  await openMeeting(page, ids[1]);
  await expect.poll(() => errorBox(page).locator("p").textContent(), { timeout: 10000 }).toBe(MARKUP);
  expect(await errorBox(page).getByRole("button").count()).toBe(0);
  expect(await noMarkup(page)).toEqual([0, undefined]);
  expect((await front.commands("start_processing")).map((c) => c.args.meetingId)).not.toContain(ids[1]);

  // In Spanish.
  const es = await spanishPage(page, front);
  await openMeeting(es, ids[0]);
  await expect.poll(() => shownEntries(es), { timeout: 10000 }).toEqual(EXPECTED("Este equipo", "Llamada / reproducción", "Hablante 2"));
});

test("copy puts the merged transcript and the notes on the clipboard and says so for 1.5 s", async () => {
  const { page, ids } = await openMain(session, { seed: [MERGE_CASES], page: { clock: true } });
  await openMeeting(page, ids[0]);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  const copyTranscript = part(page, "transcript").getByRole("button", { name: /^(Copy transcript|Copied)$/ });
  await copyTranscript.click();
  await expect.poll(() => copyTranscript.textContent(), { timeout: 10000 }).toBe("Copied");
  expect(await clipboard()).toBe(["Hello world", "Hi", "recognition", "again", MARKUP].join("\n\n"));
  await page.clock.runFor(1400);
  expect(await copyTranscript.textContent()).toBe("Copied");
  await page.clock.runFor(100);
  await expect.poll(() => copyTranscript.textContent(), { timeout: 10000 }).toBe("Copy transcript");

  const copyNotes = part(page, "notes").getByRole("button", { name: /^(Copy notes|Copied)$/ });
  await copyNotes.click();
  await expect.poll(() => copyNotes.textContent(), { timeout: 10000 }).toBe("Copied");
  expect(await clipboard()).toBe(MERGE_CASES.summaryMd);
  await page.clock.runFor(1499);
  expect(await copyNotes.textContent()).toBe("Copied");
  await page.clock.runFor(1);
  await expect.poll(() => copyNotes.textContent(), { timeout: 10000 }).toBe("Copy notes");
});

test("notes off, notes unset, and Try again with notes off", async () => {
  const { front, page, ids, dataDir } = await openMain(session, {
    seed: [
      { status: "transcribed", transcript: "We met.", wav: { ms: 1000, channels: 1 } },
      { status: "error", transcript: "We met again.", error: "The local engine stopped." },
    ],
  });
  await openMeeting(page, ids[0]);
  const empty = part(page, "notes").locator("p");
  await expect.poll(() => empty.textContent(), { timeout: 10000 }).toBe(
    "Notes are off. The transcript is the record. Turn notes on in Settings if you want a summary.",
  );
  expect(await part(page, "notes").getByRole("button", { name: "Copy notes" }).isDisabled()).toBe(true);

  writeSettings(dataDir, { summaries: null });
  await openMeeting(page, ids[1]);
  await openMeeting(page, ids[0]);
  await expect.poll(() => empty.textContent(), { timeout: 10000 }).toBe("Notes appear here after the local model reads the transcript.");
  writeSettings(dataDir, { summaries: false });

  await openMeeting(page, ids[1]);
  const box = errorBox(page);
  await expect.poll(() => box.locator("p").textContent(), { timeout: 10000 }).toBe("The local engine stopped.");
  await box.getByRole("button", { name: "Try again" }).click();
  await expect.poll(() => box.locator("p").textContent(), { timeout: 10000 }).toBe("Notes are off. This meeting keeps the transcript only.");
  expect((await front.commands("summarize_meeting")).map((c) => c.args)).toEqual([{ meetingId: ids[1] }]);

  // Back in the Library the meeting still needs attention; it is not left "Summarizing".
  await page.getByRole("button", { name: "← Library" }).click();
  const detail = page.locator(`li[data-meeting="${ids[1]}"] [data-entry="detail"]`);
  await expect.poll(() => detail.textContent(), { timeout: 10000 }).toMatch(/ · Needs attention$/);
  expect((await ask(page, "get_meeting", { meetingId: ids[1] })).status).toBe("error");

  const es = await spanishPage(page, front);
  await openMeeting(es, ids[1]);
  await errorBox(es).getByRole("button", { name: "Reintentar" }).click();
  await expect.poll(() => errorBox(es).locator("p").textContent(), { timeout: 10000 }).toBe(
    "Las notas están apagadas. Esta reunión se queda en la transcripción.",
  );
});

test("export downloads the program's text as plain text; delete goes back without asking", async () => {
  const { page, ids, dataDir } = await openMain(session, { seed: [MERGE_CASES] });
  const [id] = ids;
  await openMeeting(page, id);
  await page.evaluate(() => {
    window.__blobs = [];
    window.__revoked = [];
    const create = URL.createObjectURL;
    const revoke = URL.revokeObjectURL;
    URL.createObjectURL = (blob) => {
      const url = create.call(URL, blob);
      window.__blobs.push([url, blob.type]);
      return url;
    };
    URL.revokeObjectURL = (url) => {
      window.__revoked.push(url);
      revoke.call(URL, url);
    };
  });

  for (const [label, format] of [["Export text", "txt"], ["Export Markdown", "md"]]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: label }).click()]);
    const exported = await ask(page, "export_meeting", { meetingId: id, format });
    expect(download.suggestedFilename()).toBe(`quenlivar-${id}.${format}`);
    expect(exported.filename).toBe(`quenlivar-${id}.${format}`);
    expect(readFileSync(await download.path(), "utf8")).toBe(exported.text);
  }
  const blobs = await page.evaluate(() => window.__blobs);
  expect(blobs.map(([, type]) => type)).toEqual(["text/plain", "text/plain"]);
  await expect.poll(() => page.evaluate(() => window.__revoked), { timeout: 10000 }).toEqual(blobs.map(([url]) => url));

  const [wavPath] = recordings(dataDir);
  await part(page, "transcript").waitFor();
  await page.locator('[data-view="meeting"]').getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByLabel("Search transcripts").waitFor();
  await page.getByText("No meetings yet").waitFor();
  expect(existsSync(wavPath)).toBe(false);
  expect(existsSync(join(dataDir, "transcripts", `${id}.md`))).toBe(false);
  await expect(ask(page, "get_meeting", { meetingId: id })).rejects.toBeTruthy();
});

test("Delete's answer leaves a user who has gone elsewhere where they are", async () => {
  const { front, page, ids } = await openMain(session, { seed: [MERGE_CASES] });
  const answers = await watchAnswers(page);
  await openMeeting(page, ids[0]);
  await part(page, "transcript").waitFor();
  await front.hold("delete_meeting");
  await page.locator('[data-view="meeting"]').getByRole("button", { name: "Delete", exact: true }).click();
  await front.awaitCommands("delete_meeting", 1);
  await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
  await page.locator('[data-tour="settings-language"]').waitFor();

  await front.release("delete_meeting");
  await answers.received("delete_meeting");
  expect(await page.locator("main").getAttribute("data-view")).toBe("settings");
  await expect(ask(page, "get_meeting", { meetingId: ids[0] })).rejects.toBeTruthy();
});
