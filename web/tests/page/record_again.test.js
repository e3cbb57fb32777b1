// A page opened anew while the program records, as the window shows its page again when the
// page's process ended: it opens on the recording as the page that started it showed it, with the
// real recorder's test tone, or with the scripted fake recorder where an answer must wait.
import { execFileSync } from "node:child_process";
import { linkSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync, closeSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { openPage, paths } from "./harness.js";
import { monoWav, nav, openMain } from "./main_frame.js";
import { browserSession } from "./session.js";

const session = browserSession();

const view = (page) => page.locator("main").getAttribute("data-view");
const recordButton = (page) => page.locator('[data-tour="record-button"]');
const clock = (page) => page.locator('[data-record="clock"]');
const litBars = (page) =>
  page.locator('[title="Input level"] > span').evaluateAll((bars) => bars.filter((b) => b.hasAttribute("data-lit")).length);
const switches = (page) =>
  ["Microphone", "System audio"].map((name) => page.getByRole("switch", { name }));
const listed = (page) => page.locator("li[data-meeting]").count();

// "mm:ss" of a length in milliseconds, whole seconds rounded down, as the clock shows it.
const mmss = (ms) => {
  const s = Math.floor(ms / 1000);
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
};

// The page ends and the program's page is opened anew, past its Boot screen.
async function showAgain(front, page, options = {}) {
  await page.context().close();
  const again = await openPage(session.browser, front.url, { storage: { "quenlivar-tour": "done" }, ...options });
  session.later(() => again.context().close());
  await again.getByRole("navigation").waitFor({ timeout: 20000 });
  return again;
}

// This front hands whatever a page that left did not receive to the next page, late answers to
// its calls included, which the next page's calls of the same numbers would take for theirs (the
// window drops them). A page that leaves with a call out first numbers its calls past any the next
// page makes in a test.
async function numberCallsPast(page, count) {
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) await window.__QUENLIVAR__.invoke("boot_plan");
  }, count);
}

// The fake recorder following `steps`, with the gate its `gate` steps wait at; open() lets one on.
function gatedRecorder(steps) {
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-gated-recorder-"));
  linkSync(join(paths.fakesDir, "fake_recorder"), join(dir, "quenlivar-recorder"));
  writeFileSync(join(dir, "fake_recorder.script"), steps.join("\n"));
  execFileSync("mkfifo", [join(dir, "gate")]);
  const gate = openSync(join(dir, "gate"), "r+"); // held open, so the fake's open never waits
  session.later(() => {
    closeSync(gate);
    rmSync(dir, { recursive: true, force: true });
  });
  return {
    env: { QUENLIVAR_RECORDER_BIN: join(dir, "quenlivar-recorder") },
    open: () => writeSync(gate, "x"),
    // Whether the recorder has read a line holding `text`.
    got: (text) => {
      try {
        return readFileSync(join(dir, "stdin.log"), "utf8").includes(text);
      } catch {
        return false;
      }
    },
    // The file the first rec_start it read named.
    outPath: () => JSON.parse(readFileSync(join(dir, "stdin.log"), "utf8").split("\n")[0]).out_path,
  };
}

// A recording started and a stop sent to a recorder following `steps`, whose answer to the stop
// waits at the gate; then the page is shown again, its clock `ahead` ms later than the real one.
async function showAgainDuringStop(steps, ahead = 0) {
  const recorder = gatedRecorder(steps);
  const { front, page } = await openMain(session, { env: recorder.env });
  await recordButton(page).click();
  await expect.poll(() => recordButton(page).textContent()).toBe("Stop");
  await numberCallsPast(page, 20);
  await recordButton(page).click();
  await expect.poll(() => recorder.got("rec_stop")).toBe(true);
  const options = ahead ? { fixedTime: Date.now() + ahead } : {};
  return { recorder, front, again: await showAgain(front, page, options) };
}

const warningLine = (page) => page.locator('[data-record="warning"]');
const errorLine = (page) => page.locator('[data-record="error"]');
const caption = (page) => page.locator('[data-record="caption"]');

const STARTED = 'say {"event":"started","out_path":$OUT,"sources":$SOURCES}';
const LOST_ONE = "The requested device is no longer available. Recording continues with the remaining source.";
const LOST_LAST = "The requested device is no longer available. No source is left to record.";
const FULL = "Couldn't write the recording: No space left on device (os error 28)";
const STOPPED = 'say {"event":"stopped","out_path":$OUT,"duration_ms":4000,"sample_rate":16000,"channels":2,"bytes":128044}';

test("a page opened while a recording runs shows it from when it began, and its Stop keeps it", async () => {
  const { front, page } = await openMain(session);
  const pressed = Date.now();
  await recordButton(page).click();
  await expect.poll(() => recordButton(page).textContent()).toBe("Stop");
  const shown = Date.now();

  // Opened a minute later by its own clock: the clock counts from when the recording began.
  const opened = shown + 65_000;
  const again = await showAgain(front, page, { fixedTime: opened });
  expect(await view(again)).toBe("record");
  expect(await recordButton(again).textContent()).toBe("Stop");
  expect(await recordButton(again).getAttribute("aria-pressed")).toBe("true");
  // The recording began between the press and Stop showing, however far apart a loaded machine
  // put them.
  const since = async (at) => {
    const [m, s] = (await clock(again).textContent()).split(":").map(Number);
    return m * 60 + s >= Math.floor((at - shown) / 1000) && m * 60 + s <= Math.floor((at - pressed) / 1000);
  };
  await expect.poll(() => since(opened)).toBe(true);
  await again.clock.setFixedTime(new Date(opened + 5000));
  await expect.poll(() => since(opened + 5000)).toBe(true);
  // Both sources, as recorded, and the tone's levels on the meter.
  for (const source of switches(again)) {
    expect(await source.getAttribute("aria-checked")).toBe("true");
    expect(await source.isDisabled()).toBe(true);
  }
  await expect.poll(() => litBars(again), { timeout: 10000 }).toBeGreaterThan(0);

  await recordButton(again).click();
  await expect.poll(() => view(again)).toBe("library");
  await expect.poll(() => listed(again)).toBe(1);

  // Nothing records now: the next page opens at rest.
  const third = await showAgain(front, again);
  expect(await recordButton(third).textContent()).toBe("Record");
  expect(await clock(third).textContent()).toBe("00:00");
  expect(await litBars(third)).toBe(0);
  for (const source of switches(third)) expect(await source.isDisabled()).toBe(false);
});

test("a page opened while a stop is under way shows it finishing, then the meeting in the Library", async () => {
  // Opened a minute later by its own clock: the clock shows how long the recording ran.
  const { recorder, front, again } = await showAgainDuringStop(["read", STARTED, "read", "gate", STOPPED], 60_000);
  expect(await recordButton(again).textContent()).toBe("Finalizing the WAV…");
  expect(await recordButton(again).isDisabled()).toBe(true);
  expect(await clock(again).textContent()).toMatch(/^01:0\d$/);
  recorder.open();
  await expect.poll(() => view(again)).toBe("library");
  await expect.poll(() => listed(again)).toBe(1);
  expect(await again.locator('[data-entry="detail"]').textContent()).toMatch(/^0:04 · /);
  expect(await front.commands("recorder_stop")).toHaveLength(1);
});

// A recording started with a recorder whose answer waits at the gate; then the page is shown again.
async function showAgainDuringStart() {
  const recorder = gatedRecorder(["read", "gate", STARTED, "read", STOPPED]);
  const { front, page } = await openMain(session, { env: recorder.env });
  await numberCallsPast(page, 20);
  await recordButton(page).click();
  await expect.poll(() => recorder.got("rec_start")).toBe(true);
  const again = await showAgain(front, page);
  expect(await recordButton(again).textContent()).toBe("Record");
  return { recorder, front, again };
}

test("a page opened while a start is being answered shows the recording once it runs", async () => {
  const { recorder, again } = await showAgainDuringStart();
  recorder.open();
  await expect.poll(() => recordButton(again).textContent()).toBe("Stop");
  expect(await clock(again).textContent()).toMatch(/^00:0\d$/);
  await recordButton(again).click();
  await expect.poll(() => view(again)).toBe("library");
  await expect.poll(() => listed(again)).toBe(1);
});

test("a page opened while a stop is under way that then fails leaves Finalizing for what runs", async () => {
  // The recorder refuses the stop and wrote no file: nothing can be kept, and nothing records.
  const refused = 'say {"event":"error","message":"No."}';
  const { recorder, again } = await showAgainDuringStop(["read", STARTED, "read", "gate", refused]);
  expect(await recordButton(again).textContent()).toBe("Finalizing the WAV…");
  recorder.open();
  await expect.poll(() => recordButton(again).textContent(), { timeout: 10000 }).toBe("Record");
  expect(await recordButton(again).isDisabled()).toBe(false);
  expect(await recordButton(again).getAttribute("aria-pressed")).toBe("false");
});

// boot_plan's recording as the program answers it now, after every event it told before.
const planned = (page) => page.evaluate(async () => (await window.__QUENLIVAR__.invoke("boot_plan")).recording);

// What a recording that stopped capturing shows: what happened, that Stop keeps what was recorded,
// a dark meter, a clock standing at the length recorded, no "Recording" caption, and its Stop.
const endedLine = (page) => page.locator('[data-record="ended"]');
const ENDED_TEXT = "Nothing more is being recorded. Stop keeps what was recorded.";
async function shownEnded(page, { warning, error }) {
  await endedLine(page).getByText(ENDED_TEXT, { exact: true }).waitFor();
  expect(await warningLine(page).textContent()).toBe(warning);
  if (error) expect(await errorLine(page).textContent()).toBe(error);
  else expect(await errorLine(page).count()).toBe(0);
  expect(await recordButton(page).textContent()).toBe("Stop");
  expect(await recordButton(page).isDisabled()).toBe(false);
  expect(await caption(page).textContent()).toBe("Elapsed");
  // Levels still told light nothing (an answer comes after the events told before it).
  await planned(page);
  expect(await litBars(page)).toBe(0);
}

describe.each([
  {
    name: "its writing failed",
    started: STARTED,
    told: [
      `say {"event":"source_lost","source":"mic","message":${JSON.stringify(LOST_ONE)}}`,
      `say {"event":"error","message":${JSON.stringify(FULL)}}`,
    ],
    // As the recorder does: the session has ended with its error, and the stop is answered with it.
    stop: `say {"event":"error","message":${JSON.stringify(FULL)}}`,
    warning: LOST_ONE,
    error: FULL,
    kept: "0:03",
  },
  {
    name: "its last source was lost",
    started: 'say {"event":"started","out_path":$OUT,"sources":["mic"]}',
    told: [`say {"event":"source_lost","source":"mic","message":${JSON.stringify(LOST_LAST)}}`],
    stop: STOPPED,
    warning: LOST_LAST,
    error: "",
    kept: "0:04",
  },
])("a recording that stopped capturing because $name", (c) => {
  test("says so on Record, opened then or later, and on a page shown again; its Stop keeps it", async () => {
    const recorder = gatedRecorder(["read", c.started, "gate", ...c.told, "read", c.stop]);
    const { front, page } = await openMain(session, { env: recorder.env, page: { clock: true } });
    await recordButton(page).click();
    await expect.poll(() => recordButton(page).textContent()).toBe("Stop");
    await page.clock.runFor(5_000);
    expect(await clock(page).textContent()).toBe("00:05");
    await front.emit("recorder-event", { event: "level", rms: 0.2, peak: 0.5 });
    await expect.poll(() => litBars(page)).toBeGreaterThan(0);
    expect(await caption(page).textContent()).toBe("Recording");

    // Told while the Library is shown.
    await nav(page, "Library").click();
    recorder.open();
    await expect.poll(async () => Number.isFinite((await planned(page))?.captureEndedMs)).toBe(true);
    expect((await planned(page)).error).toBe(c.error);
    await front.emit("recorder-event", { event: "level", rms: 0.2, peak: 0.5 });
    await nav(page, "Record").click();
    await shownEnded(page, c);
    // The clock stands at the length recorded.
    expect(await clock(page).textContent()).toBe("00:05");
    await page.clock.runFor(60_000);
    expect(await clock(page).textContent()).toBe("00:05");

    // A page shown again a minute later by its own clock: the length recorded, standing.
    const { startedMs, captureEndedMs } = await planned(page);
    const again = await showAgain(front, page, { fixedTime: Date.now() + 65_000 });
    expect(await view(again)).toBe("record");
    await shownEnded(again, c);
    expect(await clock(again).textContent()).toBe(mmss(captureEndedMs - startedMs));

    // Stop keeps what was written, and the lines go with the recording.
    writeFileSync(recorder.outPath(), monoWav(3 * 16000));
    await recordButton(again).click();
    await expect.poll(() => view(again)).toBe("library");
    await expect.poll(() => listed(again)).toBe(1);
    expect(await again.locator('[data-entry="detail"]').textContent()).toMatch(new RegExp(`^${c.kept} · `));
    await nav(again, "Record").click();
    expect(await recordButton(again).textContent()).toBe("Record");
    for (const line of [warningLine, errorLine, endedLine]) expect(await line(again).count()).toBe(0);
  });
});

test("a start refused while a recording runs is that start's failure, never the recording's", async () => {
  // The new page, told of no recording yet, sends a start of its own, which waits for the first.
  const { recorder, front, again } = await showAgainDuringStart();
  await recordButton(again).click();
  await expect.poll(async () => (await front.commands("recorder_start")).length).toBe(2);
  recorder.open();

  // The first start runs; the second is refused, and only its page says so.
  await errorLine(again).getByText("A recording is already in progress.", { exact: true }).waitFor();
  const recordsOn = async (shown) => {
    expect(await recordButton(shown).textContent()).toBe("Stop");
    expect(await caption(shown).textContent()).toBe("Recording");
    await front.emit("recorder-event", { event: "level", rms: 0.2, peak: 0.5 });
    await expect.poll(() => litBars(shown)).toBeGreaterThan(0);
    for (const line of [warningLine, endedLine]) expect(await line(shown).count()).toBe(0);
  };
  await recordsOn(again);
  expect(await planned(again)).toMatchObject({ error: "", captureEndedMs: null });

  const third = await showAgain(front, again);
  await recordsOn(third);
  expect(await errorLine(third).count()).toBe(0);
  await recordButton(third).click();
  await expect.poll(() => view(third)).toBe("library");
  await expect.poll(() => listed(third)).toBe(1);
});

test("the next recording shows none of the lines of the one before", async () => {
  const recorder = gatedRecorder([
    "read", STARTED, "gate",
    `say {"event":"source_lost","source":"mic","message":${JSON.stringify(LOST_ONE)}}`,
    `say {"event":"error","message":${JSON.stringify(FULL)}}`,
    "read", `say {"event":"error","message":${JSON.stringify(FULL)}}`,
    "read", 'say {"event":"warning","message":"System audio isn\'t available."}',
    'say {"event":"started","out_path":$OUT,"sources":["mic"]}',
    "read", STOPPED,
  ]);
  const { front, page } = await openMain(session, { env: recorder.env });
  await recordButton(page).click();
  await expect.poll(() => recordButton(page).textContent()).toBe("Stop");
  recorder.open();
  await shownEnded(page, { warning: LOST_ONE, error: FULL });
  writeFileSync(recorder.outPath(), monoWav(3 * 16000));
  await recordButton(page).click();
  await expect.poll(() => view(page)).toBe("library");

  // Back on Record: at rest, and none of its lines.
  await nav(page, "Record").click();
  expect(await recordButton(page).textContent()).toBe("Record");
  expect(await caption(page).textContent()).toBe("Elapsed");
  for (const line of [warningLine, errorLine, endedLine]) expect(await line(page).count()).toBe(0);

  // The next recording shows its own start's warning alone, and captures.
  await recordButton(page).click();
  await expect.poll(() => recordButton(page).textContent()).toBe("Stop");
  const ownOnly = async (shown) => {
    await warningLine(shown).getByText("System audio isn't available.", { exact: true }).waitFor();
    for (const line of [errorLine, endedLine]) expect(await line(shown).count()).toBe(0);
    expect(await caption(shown).textContent()).toBe("Recording");
    await front.emit("recorder-event", { event: "level", rms: 0.2, peak: 0.5 });
    await expect.poll(() => litBars(shown)).toBeGreaterThan(0);
  };
  await ownOnly(page);
  await ownOnly(await showAgain(front, page));
});
