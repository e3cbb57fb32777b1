// The Record view against the real back end: the real recorder with its test tone (a sine of
// amplitude 0.2 per source), the scripted fake recorder where an answer must be slow, and the
// front's dialog answers.
import { linkSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { openPage, paths, serveOutside } from "./harness.js";
import { childrenNamed, monoWav, nav, openMain, recordings, wavFormat } from "./main_frame.js";
import { browserSession } from "./session.js";

const session = browserSession();

const view = (page) => page.locator("main").getAttribute("data-view");
const recordButton = (page) => page.locator('[data-tour="record-button"]');
const clock = (page) => page.locator('[data-record="clock"]');
const errorLine = (page) => page.locator('[data-record="error"]');
const caption = (page) => page.locator('[data-record="caption"]');
const litBars = (page) =>
  page.locator('[title="Input level"] > span').evaluateAll((bars) => bars.flatMap((b, i) => (b.hasAttribute("data-lit") ? [i] : [])));
const importButton = (page) => page.getByRole("button", { name: "Transcribe a file" });

// Whether the button's text lies inside its padding box.
const labelFits = (button) =>
  button.evaluate((b) => {
    const box = b.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(b);
    const text = range.getBoundingClientRect();
    const pad = parseFloat(getComputedStyle(b).paddingLeft);
    return text.left >= box.left + pad - 0.5 && text.right <= box.right - pad + 0.5 && text.top >= box.top && text.bottom <= box.bottom;
  });

async function startRecording(page) {
  await recordButton(page).click();
  await expect.poll(() => recordButton(page).getAttribute("aria-pressed"), { timeout: 20000 }).toBe("true");
}

test("one source on records it alone; Stop saves the meeting and opens the library", async () => {
  const { front, page, dataDir } = await openMain(session, { page: { clock: true } });
  const mic = page.getByRole("switch", { name: "Microphone" });
  const system = page.getByRole("switch", { name: "System audio" });
  await system.click();
  expect(await system.getAttribute("aria-checked")).toBe("false");
  await mic.click();
  await page.getByRole("alert").getByText("Keep at least one source on.").waitFor();
  expect(await mic.getAttribute("aria-checked")).toBe("true");

  expect(await clock(page).textContent()).toBe("00:00");
  await startRecording(page);
  expect(await recordButton(page).textContent()).toBe("Stop");
  expect((await front.commands("recorder_start")).map((c) => c.args)).toEqual([{ sources: ["mic"] }]);
  expect(await errorLine(page).count()).toBe(0);
  for (const control of [mic, system, importButton(page)]) expect(await control.isDisabled()).toBe(true);
  expect(await caption(page).textContent()).toBe("Recording");
  // The tone of one source: rms 0.1414, a level of 0.566.
  await expect.poll(() => litBars(page), { timeout: 10000 }).toEqual([...Array(14).keys()]);
  await page.clock.runFor(61_000);
  expect(await clock(page).textContent()).toBe("01:01");

  await recordButton(page).click();
  await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
  const today = page.locator('[data-group="today"]');
  await today.locator("li").first().waitFor();
  expect(await today.locator("li").count()).toBe(1);
  const [wav] = recordings(dataDir);
  expect(wavFormat(wav)).toEqual({ channels: 1, rate: 16000 });
  // Handed to processing by the frame and again by the Library, each on a request of its own that
  // may reach the program after the list has answered.
  const [saved] = await front.awaitCommands("start_processing", 1);
  expect(saved.args.force).toBe(false);

  // Back on the Record view nothing records: level events light nothing, nor does news of no
  // recording show. An answer comes after the events told before it.
  await nav(page, "Record").click();
  await front.emit("recorder-event", { event: "level", rms: 1, peak: 1 });
  await front.emit("recorder-event", { event: "source_lost", source: "mic", message: "probe" });
  await page.evaluate(() => window.__QUENLIVAR__.invoke("boot_plan"));
  expect(await litBars(page)).toEqual([]);
  expect(await page.getByText("probe").count()).toBe(0);
  expect(await recordButton(page).textContent()).toBe("Record");
});

test("reads Grabar and Detener in Spanish, the passing labels inside the button", async () => {
  const { front, page } = await openMain(session, { page: { locale: "es-ES" } });
  expect(await recordButton(page).textContent()).toBe("Grabar");
  await front.hold("recorder_start");
  await recordButton(page).click();
  await page.getByRole("button", { name: "Abriendo los dispositivos…" }).waitFor();
  expect(await labelFits(recordButton(page))).toBe(true);
  await front.release("recorder_start");
  await expect.poll(() => recordButton(page).getAttribute("aria-pressed"), { timeout: 20000 }).toBe("true");
  expect(await recordButton(page).textContent()).toBe("Detener");
  await recordButton(page).click();
  await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
});

test("a slow recorder shows the passing labels, and the button takes no input meanwhile", async () => {
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-slow-recorder-"));
  session.later(() => rmSync(dir, { recursive: true, force: true }));
  linkSync(join(paths.fakesDir, "fake_recorder"), join(dir, "quenlivar-recorder"));
  writeFileSync(
    join(dir, "fake_recorder.script"),
    [
      "read",
      "sleep 1500",
      'say {"event":"started","out_path":$OUT,"sources":$SOURCES}',
      "read",
      "sleep 1500",
      'say {"event":"stopped","out_path":$OUT,"duration_ms":1000,"sample_rate":16000,"channels":2,"bytes":64044}',
    ].join("\n"),
  );
  const { page } = await openMain(session, { env: { QUENLIVAR_RECORDER_BIN: join(dir, "quenlivar-recorder") } });
  const button = recordButton(page);
  await button.click();
  await page.getByRole("button", { name: "Opening the capture devices…" }).waitFor();
  expect(await button.isDisabled()).toBe(true);
  expect(await labelFits(button)).toBe(true);
  await expect.poll(() => button.textContent(), { timeout: 20000 }).toBe("Stop");
  await button.click();
  await page.getByRole("button", { name: "Finalizing the WAV…" }).waitFor();
  expect(await button.isDisabled()).toBe(true);
  await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
});

test("a recording survives navigation, and one whose recorder died is kept", async () => {
  const { front, page } = await openMain(session, { page: { clock: true } });
  await startRecording(page);
  for (const name of ["Settings", "Library", "Record"]) await nav(page, name).click();
  expect(await recordButton(page).textContent()).toBe("Stop");
  expect(await page.getByRole("switch", { name: "Microphone" }).isDisabled()).toBe(true);
  await page.clock.runFor(5_000);
  expect(await clock(page).textContent()).toBe("00:05");
  // Stop's answer arrives while another view is shown: the meeting is saved and handed to
  // processing, and the user stays where they went.
  await front.hold("recorder_stop");
  await recordButton(page).click();
  await nav(page, "Settings").click();
  await front.release("recorder_stop");
  await expect.poll(() => front.commands("start_processing"), { timeout: 20000 }).toHaveLength(1);
  expect(await view(page)).toBe("settings");
  await nav(page, "Library").click();
  await page.locator("li").first().waitFor();

  // The recorder dies with the recording: Stop keeps what it wrote as a meeting, as a stop would,
  // and the view is free for the next recording.
  await nav(page, "Record").click();
  expect(await recordButton(page).textContent()).toBe("Record");
  await startRecording(page);
  const [recorder] = childrenNamed(front.pid, "quenlivar-recorder");
  process.kill(recorder, "SIGKILL");
  await recordButton(page).click();
  await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
  await expect.poll(() => page.locator("li[data-meeting]").count(), { timeout: 20000 }).toBe(2);
  await nav(page, "Record").click();
  expect(await recordButton(page).textContent()).toBe("Record");
  expect(await caption(page).textContent()).toBe("Elapsed");
  expect(await errorLine(page).count()).toBe(0);
  await startRecording(page);
});

describe("import", () => {
  test("offers audio files and imports the first chosen path", async () => {
    const { front, page, home } = await openMain(session);
    await front.queueDialog(null);
    await importButton(page).click();
    await expect.poll(() => front.hook("/__test/dialog-options")).toHaveLength(1);
    expect((await front.hook("/__test/dialog-options"))[0]).toEqual({
      multiple: false,
      title: "Transcribe a file",
      filters: [{ name: "Audio", extensions: ["wav", "mp3", "m4a", "aac", "ogg", "flac", "webm", "mp4", "mpeg", "opus"] }],
    });
    await front.queueDialog([]);
    await importButton(page).click();
    await expect.poll(() => front.hook("/__test/dialog-options")).toHaveLength(2);
    expect(await front.commands("import_audio")).toEqual([]);
    expect(await errorLine(page).count()).toBe(0);
    expect(await importButton(page).isEnabled()).toBe(true);

    const fixture = join(home, "call.wav");
    writeFileSync(fixture, monoWav(24000));
    await front.queueDialog([fixture, join(home, "other.wav")]);
    await importButton(page).click();
    await expect.poll(() => view(page), { timeout: 20000 }).toBe("library");
    await page.locator('[data-group="today"] li').first().waitFor();
    expect((await front.commands("import_audio")).map((c) => c.args)).toEqual([{ path: fixture }]);
    // Its length; the status moves on once processing runs.
    expect(await page.locator('[data-entry="detail"]').textContent()).toMatch(/^0:02 · /);
  });

  test("a file that is gone shows the program's text and leaves the view idle", async () => {
    const { front, page, home } = await openMain(session);
    await front.queueDialog(join(home, "gone.wav"));
    await importButton(page).click();
    await errorLine(page).getByText("That audio file is no longer on this PC.", { exact: true }).waitFor();
    expect(await importButton(page).isEnabled()).toBe(true);
    expect(await recordButton(page).isEnabled()).toBe(true);
  });

  test("one that fails while the Library is shown is shown on Record, once", async () => {
    const { front, page, home } = await openMain(session);
    await front.hold("import_audio");
    await front.queueDialog(join(home, "gone.wav"));
    await importButton(page).click();
    await expect.poll(async () => (await front.commands("import_audio")).length).toBe(1);
    await nav(page, "Library").click();
    await front.release("import_audio");
    // Its answer has come once a later call is answered.
    await page.evaluate(() => window.__QUENLIVAR__.invoke("boot_plan"));
    await nav(page, "Record").click();
    await errorLine(page).getByText("That audio file is no longer on this PC.", { exact: true }).waitFor();
    expect(await importButton(page).isEnabled()).toBe(true);
    await nav(page, "Library").click();
    await nav(page, "Record").click();
    expect(await errorLine(page).count()).toBe(0);
  });
});

test("a recorder error holding markup shows as text", async () => {
  const { front, page } = await openMain(session);
  await startRecording(page);
  const message = '<img src=x onerror="window.__hit=1"><b>bold</b>';
  await front.emit("recorder-event", { event: "error", message });
  await expect.poll(() => errorLine(page).textContent()).toBe(message);
  expect(await page.locator("main img, main b").count()).toBe(0);
  expect(await page.evaluate(() => window.__hit)).toBeUndefined();
  expect(await recordButton(page).textContent()).toBe("Stop");
});

test("outside the shell both views say so and send nothing", async () => {
  const site = await serveOutside();
  session.later(() => site.stop());
  const page = await openPage(session.browser, site.url, { storage: { "quenlivar-tour": "done" } });
  session.later(() => page.context().close());
  const alert = page.getByRole("alert");
  await alert.getByText("Desktop window required").waitFor();
  await alert.getByText("Quenlivar captures audio through its desktop shell.", { exact: false }).waitFor();
  for (const control of [
    page.getByRole("switch", { name: "Microphone" }),
    page.getByRole("switch", { name: "System audio" }),
    recordButton(page),
    importButton(page),
  ]) {
    expect(await control.isDisabled()).toBe(true);
  }
  await nav(page, "Library").click();
  await page.getByText("No meetings yet").waitFor();
  expect(await page.getByText("Loading meetings saved on this PC…").count()).toBe(0);
  // Only the page's own files were asked for (and the browser's icon).
  expect(site.requests.filter((p) => !p.startsWith("/assets/") && !["/", "/favicon.ico"].includes(p))).toEqual([]);
});
