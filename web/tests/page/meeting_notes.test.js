// The Meeting view and notes written for real: start_processing, the processing job's notes step and
// the fake engine, whose generation holds before each gated piece until the test lets it go.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths, startFakeEngine, writeSettings } from "./harness.js";
import { nav, openMain } from "./main_frame.js";
import { ask, openMeeting, part } from "./meeting_steps.js";
import { browserSession } from "./session.js";

const session = browserSession();

// The program with notes on, its engine answering a generation with "Key", then " points" once
// gate "points" opens, then the end once gate "end" opens.
async function notesOn(seed) {
  mkdirSync(paths.tmp, { recursive: true });
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-engine-"));
  session.later(() => rmSync(dir, { recursive: true, force: true }));
  const gate = (name) => join(dir, `gate-${name}`);
  const engine = await startFakeEngine({
    modelsDir: join(dir, "models"),
    scenario: { generate: [{ pieces: ["Key", " points"], wait_for: ["", gate("points"), gate("end")] }] },
  });
  session.later(() => engine.close());
  const opened = await openMain(session, { env: { QUENLIVAR_OLLAMA_URL: engine.url }, seed });
  writeSettings(opened.dataDir, { summaries: true });
  return { ...opened, open: (name) => writeFileSync(gate(name), "") };
}

const transcribed = { status: "transcribed", transcript: "We went through the budget.", wav: { ms: 1000, channels: 1 } };
const notesText = (page) => part(page, "notes").locator('[data-entry="notes"]').textContent();
const panelLine = (page) => part(page, "progress").locator("p").first().textContent();

test("opening a transcribed meeting without notes writes them, streaming", async () => {
  const { front, page, ids, open } = await notesOn([transcribed]);
  const [id] = ids;
  await openMeeting(page, id);
  await expect.poll(() => notesText(page), { timeout: 20000 }).toBe("Key");
  expect(await panelLine(page)).toBe("Writing notes…");
  expect((await front.commands("start_processing")).map((c) => c.args)).toEqual([{ meetingId: id, force: false }]);

  open("points");
  await expect.poll(() => notesText(page), { timeout: 20000 }).toBe("Key points");
  expect((await ask(page, "get_meeting", { meetingId: id })).summaryMd).toBe("");

  open("end");
  await expect.poll(() => part(page, "progress").count(), { timeout: 20000 }).toBe(0);
  expect(await notesText(page)).toBe("Key points");
  expect((await ask(page, "get_meeting", { meetingId: id })).summaryMd).toBe("Key points");
});

test("a view opened part-way through a notes run shows the stored notes once they are ready", async () => {
  const { page, ids, open } = await notesOn([{ ...transcribed, status: "summarizing" }]);
  const [id] = ids;
  await page.evaluate(() => {
    window.__tokens = [];
    return window.__QUENLIVAR__.listen("summary-token", (p) => window.__tokens.push(p.token));
  });
  // The Library's keeper starts the notes run; "Key" goes out before the view opens.
  await nav(page, "Library").click();
  await expect.poll(() => page.evaluate(() => window.__tokens), { timeout: 20000 }).toEqual(["Key"]);
  await openMeeting(page, id);
  await expect.poll(() => panelLine(page), { timeout: 10000 }).toBe("Writing notes…");
  expect(await part(page, "notes").locator("p").textContent()).toBe(
    "Notes appear here after the local model reads the transcript.",
  );

  open("points");
  await expect.poll(() => notesText(page), { timeout: 20000 }).toBe(" points");
  open("end");
  await expect.poll(() => notesText(page), { timeout: 20000 }).toBe("Key points");
  expect(await part(page, "progress").count()).toBe(0);
});
