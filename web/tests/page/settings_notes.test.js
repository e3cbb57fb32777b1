// The Settings view's local-engine card against the real back end and the fake engine: the notes
// switch with its preparation, the notes-model list, and a model pull.
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths, readLog, readSettings, startFakeEngine } from "./harness.js";
import { browserSession } from "./session.js";
import { expectNoMore, openSettings, settings, showSettings } from "./settings_steps.js";

const session = browserSession();
const PREPARE = "prepare_local_runtime";
const SEVEN_B = "qwen2.5:7b-instruct-q4_K_M";
const THREE_B = "qwen2.5:3b-instruct";
const MARKUP = "<b>bold:1b";

async function engineWith(models, scenario = {}) {
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-engine-"));
  session.later(() => rmSync(dir, { recursive: true, force: true }));
  const engine = await startFakeEngine({ modelsDir: join(dir, "models"), models, scenario });
  session.later(() => engine.close());
  return engine;
}

const asked = (dataDir) => readLog(dataDir).split("\n").filter((l) => l.endsWith(" Prepare requested: transcription and notes.")).length;

test("notes on: saved, then prepared once the save has answered, then the engine's state; off: only saved", async () => {
  const engine = await engineWith([THREE_B, "other:1b", MARKUP]);
  const { front, page, dataDir } = await openSettings(session, {
    home: { settings: { llmModel: THREE_B } },
    env: { QUENLIVAR_OLLAMA_URL: engine.url },
  });
  const notes = settings.notesSwitch(page);
  expect(await notes.getAttribute("aria-checked")).toBe("false");
  expect(await page.getByRole("combobox").count()).toBe(0);
  const started = (await front.commands(PREPARE)).length;
  const savedBefore = (await front.commands("set_settings")).length;

  await front.hold("set_settings");
  await front.hold(PREPARE);
  await notes.click();
  const saves = await front.awaitCommands("set_settings", savedBefore + 1);
  expect(saves.at(-1).args.settings).toMatchObject({ summaries: true, llmModel: THREE_B });
  // Both write settings.json: the preparation waits for the save's answer.
  await expectNoMore(front, PREPARE, started);
  expect(await notes.isDisabled()).toBe(true);
  await front.release("set_settings");
  await page.getByText("Downloading the notes model (first time only)…").waitFor();
  await expect.poll(async () => (await front.commands(PREPARE)).length).toBe(started + 1);
  expect((await front.commands(PREPARE)).at(-1).args).toEqual({ summaries: true });
  expect(readSettings(dataDir).summaries).toBe(true);
  expect(await notes.isDisabled()).toBe(true);

  await front.release(PREPARE);
  // The engine line shows the state read when the view opened as soon as notes are on, so the
  // preparation's answer is told by its notice going.
  await page.getByText("Downloading the notes model (first time only)…").waitFor({ state: "detached", timeout: 20000 });
  await page.getByText("Running · 0.0.0-fake", { exact: true }).waitFor({ timeout: 20000 });
  expect(asked(dataDir)).toBe(1);
  expect(await notes.getAttribute("aria-checked")).toBe("true");
  // The engine's state shows before its model list has answered; the view is loading until then.
  await expect.poll(() => notes.isDisabled()).toBe(false);
  expect(await page.locator('[data-settings="notice"]').count()).toBe(0);
  const list = page.getByRole("combobox", { name: "Notes model" });
  expect(await list.locator("option").allTextContents()).toEqual([SEVEN_B, THREE_B, MARKUP, "other:1b"]);
  expect(await list.inputValue()).toBe(THREE_B);
  // A model name is text, never markup.
  expect(await page.getByRole("main").locator("b").count()).toBe(0);

  await list.selectOption("other:1b");
  await expect.poll(() => readSettings(dataDir).llmModel).toBe("other:1b");

  const savedOn = (await front.commands("set_settings")).length;
  await notes.click();
  await expect.poll(() => readSettings(dataDir).summaries).toBe(false);
  await expect.poll(() => notes.getAttribute("aria-checked")).toBe("false");
  expect((await front.commands("set_settings")).length).toBe(savedOn + 1);
  await expectNoMore(front, PREPARE, started + 1);
  expect(asked(dataDir)).toBe(1);
  expect(await page.getByRole("combobox").count()).toBe(0);
});

test("a pull shows its line under the Whisper card until it answers, also when its stream just ends", async () => {
  // The engine's pull ends without a closing line: no event reports it done.
  const engine = await engineWith(["other:1b"], { pull: "no_success", pull_pause_ms: 150 });
  const { front, page } = await openSettings(session, {
    home: { settings: { summaries: true, llmModel: "other:1b" } },
    env: { QUENLIVAR_OLLAMA_URL: engine.url },
  });
  await page.getByText("Running · 0.0.0-fake", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Download model" }).click();
  const line = settings.card(page, "Whisper model").getByText(/^Downloading… other:1b \d+%$/);
  await line.waitFor();
  expect(await settings.card(page, "Speaker labels").getByText(/^Downloading…/).count()).toBe(0);
  await line.waitFor({ state: "detached", timeout: 20000 });
  expect((await front.commands("ai_ensure_model")).map((c) => c.args)).toEqual([{ name: "other:1b" }]);
  expect(await settings.alert(page).count()).toBe(0);

  // With the engine gone: "Not running", and the list holds the fixed choices and the current one.
  await engine.stop();
  await page.locator('[data-tour="nav-record"]').click();
  await showSettings(page);
  await page.getByText("Not running", { exact: true }).waitFor();
  const list = page.getByRole("combobox", { name: "Notes model" });
  expect(await list.locator("option").allTextContents()).toEqual([SEVEN_B, THREE_B, "other:1b"]);
});

test("a preparation that fails shows its text, and notes go back to off and are saved so", async () => {
  // No engine answers and none can be fetched.
  const { front, page, dataDir } = await openSettings(session);
  const saves = (await front.commands("set_settings")).length;
  await settings.notesSwitch(page).click();
  await settings.alert(page).waitFor({ timeout: 20000 });
  expect((await settings.alert(page).textContent()).length).toBeGreaterThan(0);
  expect(await page.locator('[data-settings="notice"]').count()).toBe(0);
  const sent = await front.awaitCommands("set_settings", saves + 2);
  expect(sent.slice(saves).map((c) => c.args.settings.summaries)).toEqual([true, false]);
  await expect.poll(() => settings.notesSwitch(page).getAttribute("aria-checked")).toBe("false");
  expect(readSettings(dataDir).summaries).toBe(false);
  expect(await settings.notesSwitch(page).isDisabled()).toBe(false);
  // The failure stays on screen after the save that turned notes off has answered.
  expect((await settings.alert(page).textContent()).length).toBeGreaterThan(0);
});
