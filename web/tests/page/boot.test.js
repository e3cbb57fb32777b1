// The Boot screen against the real back end. The preparation command is held back by the front
// while a test looks at the screen, so what the page shows mid-run does not depend on timing.
import { describe, expect, test } from "vitest";
import { makeHome, openPage, programFolder, removeHome, startProgram } from "./harness.js";
import { browserSession } from "./session.js";

const PREPARE = "prepare_local_runtime";
const session = browserSession();

// The program on a fresh home (see makeHome) with the preparation held back, and a page on it.
async function boot({ home: homeOptions = {}, page: pageOptions = {}, hold = true, program } = {}) {
  const { home, dataDir } = makeHome(homeOptions);
  session.later(() => removeHome(home));
  const front = await startProgram({ home, program: program?.(home) });
  session.later(() => front.stop());
  if (hold) await front.hold(PREPARE);
  const page = await openPage(session.browser, front.url, pageOptions);
  session.later(() => page.context().close());
  return { front, page, dataDir };
}

const waitForCommand = async (front, name) => {
  await expect.poll(() => front.commands(name), { timeout: 10000 }).toHaveLength(1);
  return (await front.commands(name))[0];
};

const logLines = (page) => page.getByRole("log").getByRole("listitem").allTextContents();
const bar = (page) => page.getByRole("progressbar");
const percentLine = (page) => page.locator('[data-boot="percent"]');

describe("the first start", () => {
  test("asks how the PC should work, then prepares with the choice, subscribed first", async () => {
    const { front, page } = await boot();
    await page.getByText("How should this PC work?").waitFor();
    await expect(page.getByRole("progressbar").count()).resolves.toBe(0);
    expect(await front.commands(PREPARE)).toEqual([]);
    await page.getByRole("button", { name: /^Transcription only/ }).click();
    // The language shown goes with the choice; nothing else has written the settings before.
    expect((await waitForCommand(front, PREPARE)).args).toEqual({ summaries: false, locale: "en" });
    expect(await front.commands("set_settings")).toEqual([]);
    // While the run is outstanding: the progress panel, checking, and no choice any more.
    await expect.poll(() => logLines(page)).toEqual(["Checking the local engine…"]);
    expect(await bar(page).getAttribute("data-sliding")).toBe("true");
    expect(await page.getByText("How should this PC work?").count()).toBe(0);
    // The run's subscription was in place before the command went out: an event shows at once.
    await front.emit("bootstrap", { phase: "whisper", percent: 0, detail: "" });
    await expect.poll(() => logLines(page)).toEqual(["Downloading transcription… 0%"]);
  });

  test("reads in Spanish in a Spanish browser", async () => {
    const { page } = await boot({ page: { locale: "es-MX" } });
    await page.getByText("¿Cómo va a trabajar este equipo?").waitFor();
    await page.getByRole("button", { name: /^Solo transcripción/ }).waitFor();
    await page.getByRole("button", { name: /^Transcripción y notas/ }).waitFor();
    expect(await page.getByText("Private AI meeting transcription").count()).toBe(1);
  });
});

test("a saved choice goes straight to the preparation with it", async () => {
  const { front, page } = await boot({ home: { prepared: true, settings: { summaries: true } } });
  expect((await waitForCommand(front, PREPARE)).args).toEqual({ summaries: true });
  await expect.poll(() => logLines(page)).toEqual(["Checking the local engine…"]);
  expect(await page.getByText("How should this PC work?").count()).toBe(0);
  expect(await front.commands("boot_plan")).toHaveLength(1);
});

describe("the progress of a run", () => {
  test("keeps one line per phase, the newest last, and never more than eight", async () => {
    const { front, page } = await boot({ home: { settings: { summaries: true } } });
    await waitForCommand(front, PREPARE);
    await front.emit("bootstrap", { phase: "engine", percent: -1, detail: "check" });
    await front.emit("bootstrap", { phase: "engine", percent: 100, detail: "" });
    await front.emit("bootstrap", { phase: "notes", percent: 100, detail: "have:qwen2.5:7b-instruct-q4_K_M" });
    await expect.poll(() => logLines(page)).toEqual([
      "Starting the local engine…",
      "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M",
    ]);
    await front.emit("bootstrap", { phase: "engine", percent: 45, detail: "ollama-linux-amd64.tgz · 700 MB" });
    await expect.poll(() => logLines(page)).toEqual([
      "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M",
      "Downloading the local engine… 45%",
    ]);
    for (let i = 0; i < 9; i++) await front.emit("bootstrap", { phase: `p${i}`, percent: -1, detail: "" });
    // The log holds eight lines long before the last event has come: wait for that one.
    await expect.poll(async () => (await logLines(page)).at(-1)).toBe("p8 Checking the local engine…");
    expect(await logLines(page)).toHaveLength(8);
  });

  test("slides while no percentage is known, fills by the percentage otherwise", async () => {
    const { front, page } = await boot({ home: { settings: { summaries: false } } });
    await waitForCommand(front, PREPARE);
    await front.emit("bootstrap", { phase: "engine", percent: -1, detail: "extract" });
    await expect.poll(() => logLines(page)).toEqual(["Extracting the local engine…"]);
    expect(await bar(page).getAttribute("data-sliding")).toBe("true");
    expect(await percentLine(page).textContent()).toBe("");
    const emptyHeight = (await percentLine(page).boundingBox()).height;

    await front.emit("bootstrap", { phase: "engine", percent: 100, detail: "" });
    await expect.poll(() => logLines(page)).toEqual(["Starting the local engine…"]);
    expect(await bar(page).getAttribute("data-sliding")).toBe("false");
    expect(await bar(page).getAttribute("aria-valuenow")).toBe("100");
    expect(await percentLine(page).textContent()).toBe("100%");
    expect((await percentLine(page).boundingBox()).height).toBe(emptyHeight);
    // The fill ends where the track ends once its 0.4 s width change is over.
    await expect
      .poll(() => bar(page).evaluate((track) => track.firstElementChild.getBoundingClientRect().width))
      .toBe(300);
  });

  test("shows outside details as text, and keeps the word of a phase it does not know", async () => {
    const { front, page } = await boot({ home: { settings: { summaries: true } } });
    await waitForCommand(front, PREPARE);
    const name = '<img src=x onerror="window.__hit=1">';
    await front.emit("bootstrap", { phase: "notes", percent: 100, detail: `have:${name}` });
    await front.emit("bootstrap", { phase: "speakers", percent: 10, detail: "embedding.onnx" });
    await expect.poll(() => logLines(page)).toEqual([
      `The notes model is already on this PC. ${name}`,
      "speakers Checking the local engine…",
    ]);
    expect(await page.locator("img").count()).toBe(1); // the logo alone
    expect(await page.evaluate(() => window.__hit)).toBeUndefined();
  });
});

test("a failed preparation shows the program's text as it came, and retry runs it again", async () => {
  // The front lies in a folder without the recorder, so the preparation cannot succeed.
  const { front, page } = await boot({
    home: { prepared: true, settings: { summaries: false } },
    program: (home) => `${programFolder(home, { recorder: false })}/quenlivar_loopback_front`,
    hold: false,
  });
  const alert = page.getByRole("alert");
  await alert.getByText("This PC could not be prepared.").waitFor();
  const said = await page.evaluate(() =>
    window.__QUENLIVAR__.invoke("prepare_local_runtime", { summaries: false }).then(() => "succeeded", (e) => e),
  );
  expect(await alert.locator('[data-boot="failure"]').textContent()).toBe(said);
  // Without notes there is nothing to leave out: a retry is all it offers.
  expect(await alert.getByRole("button").allTextContents()).toEqual(["Try again"]);
  expect(await percentLine(page).textContent()).toBe("");
  // The run's last event before it failed was the Whisper model at 100 %: the bar stays anchored there.
  expect(await bar(page).getAttribute("data-sliding")).toBe("false");
  expect(await bar(page).getAttribute("aria-valuenow")).toBe("100");
  const before = await logLines(page);

  await front.hold(PREPARE);
  await alert.getByRole("button", { name: "Try again" }).click();
  await expect.poll(async () => (await front.commands(PREPARE)).length).toBe(3);
  // The retry clears the failure and keeps the log while its run is outstanding.
  await expect.poll(() => alert.count()).toBe(0);
  expect(await logLines(page)).toEqual(before);
  await front.release(PREPARE);
  await alert.getByText("This PC could not be prepared.").waitFor();
});

test("the typewriter types its word a character every 85 ms, hidden from screen readers", async () => {
  const { page } = await boot({ page: { clock: true } });
  const line = page.locator('[data-boot="typewriter"]');
  expect(await line.getAttribute("aria-hidden")).toBe("true");
  expect(await line.textContent()).toBe("|");
  for (const typed of ["W", "Wi", "Win"]) {
    await page.clock.runFor(85);
    await expect.poll(() => line.textContent()).toBe(`${typed}|`);
  }
});
