// The Boot screen's whole road against the real back end: choice, preparation, failure and retry,
// up to the main frame.
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import {
  makeHome, openPage, placeRecorder, programFolder, readLog, readSettings, removeHome, startFakeEngine, startProgram,
} from "./harness.js";
import { browserSession } from "./session.js";

const PREPARE = "prepare_local_runtime";
const NOTES_MODEL = "qwen2.5:7b-instruct-q4_K_M";
const session = browserSession();

async function start(home, options = {}) {
  const front = await startProgram({ home, ...options });
  session.later(() => front.stop());
  return front;
}

async function open(front, options) {
  const page = await openPage(session.browser, front.url, options);
  session.later(() => page.context().close());
  return page;
}

const mainFrame = (page) => page.getByRole("navigation").getByRole("button", { name: /^(Record|Grabar)$/ });
const logLines = (page) => page.getByRole("log").getByRole("listitem").allTextContents();

test("a first start asks, prepares transcription only and opens the main frame; the next start does not ask", async () => {
  const { home, dataDir } = makeHome({ prepared: true });
  session.later(() => removeHome(home));
  const program = join(programFolder(home), "quenlivar_loopback_front");
  const first = await start(home, { program });
  const page = await open(first);
  await page.getByText("How should this PC work?").waitFor();
  await page.getByRole("button", { name: /^Transcription only/ }).click();
  await mainFrame(page).waitFor();
  expect(readSettings(dataDir).summaries).toBe(false);
  expect(readLog(dataDir)).toContain("Prepare requested: transcription only.");
  expect(await first.commands(PREPARE)).toEqual([{ cmd: PREPARE, args: { summaries: false, locale: "en" } }]);
  await page.context().close();
  await first.stop();

  const second = await start(home, { program });
  const again = await open(second);
  await mainFrame(again).waitFor();
  expect(await second.commands(PREPARE)).toEqual([{ cmd: PREPARE, args: { summaries: false } }]);
  expect(await again.getByText("How should this PC work?").count()).toBe(0);
});

// The memory rule of a first start with notes holds whatever language the page shows: the Spanish
// page's own choice of language must not make the preparation think the settings were saved before.
test("a first run shown in Spanish on an 8 GiB computer with notes gets the small notes model and stays Spanish", async () => {
  const SMALL_MODEL = "qwen2.5:3b-instruct";
  const { home, dataDir } = makeHome({ prepared: true });
  session.later(() => removeHome(home));
  const engine = await startFakeEngine({ modelsDir: join(home, "engine-models"), models: [SMALL_MODEL, NOTES_MODEL] });
  session.later(() => engine.close());
  const program = join(programFolder(home), "quenlivar_loopback_front");
  const env = { QUENLIVAR_OLLAMA_URL: engine.url, QV_FRONT_PHYSICAL_MEMORY: String(8 * 2 ** 30) };
  const first = await start(home, { program, env });
  const page = await open(first, { locale: "es-ES" });
  await page.getByRole("button", { name: /^Transcripción y notas/ }).click();
  await mainFrame(page).waitFor({ timeout: 60000 });
  expect(readSettings(dataDir)).toMatchObject({ locale: "es", summaries: true, llmModel: SMALL_MODEL });
  await page.context().close();
  await first.stop();

  // The second start asks nothing and changes neither the language nor the model.
  const second = await start(home, { program, env });
  const again = await open(second, { locale: "es-ES" });
  await mainFrame(again).waitFor({ timeout: 60000 });
  expect(await second.commands(PREPARE)).toEqual([{ cmd: PREPARE, args: { summaries: true } }]);
  expect(await again.getByText("¿Cómo va a trabajar este equipo?").count()).toBe(0);
  expect(readSettings(dataDir)).toMatchObject({ locale: "es", summaries: true, llmModel: SMALL_MODEL });
});

describe("a run that fails for want of the recorder, then succeeds once it is back", () => {
  test.each([
    ["en-US", "This PC could not be prepared.", "Try again", [
      "Starting the local engine…",
      `The notes model is already on this PC. ${NOTES_MODEL}`,
      "Downloading transcription… 100%",
    ]],
    ["es-ES", "No se pudo preparar este equipo.", "Reintentar", [
      "Iniciando el motor local…",
      `El modelo de notas ya está en este equipo. ${NOTES_MODEL}`,
      "Descargando la transcripción… 100%",
    ]],
  ])("in %s", async (locale, failed, retry, lines) => {
    const { home, dataDir } = makeHome({ prepared: true, settings: { summaries: true, llmModel: NOTES_MODEL } });
    session.later(() => removeHome(home));
    const engine = await startFakeEngine({ modelsDir: join(home, "engine-models"), models: [NOTES_MODEL] });
    session.later(() => engine.close());
    const folder = programFolder(home, { recorder: false });
    const front = await start(home, {
      program: join(folder, "quenlivar_loopback_front"),
      env: { QUENLIVAR_OLLAMA_URL: engine.url },
    });
    const page = await open(front, { locale });

    const alert = page.getByRole("alert");
    await alert.getByText(failed).waitFor();
    expect(await alert.locator('[data-boot="failure"]').textContent()).toBe(
      "The recorder is not installed with Quenlivar. Reinstall Quenlivar.",
    );
    expect(await logLines(page)).toEqual(lines);
    expect(await page.locator('[data-boot="percent"]').textContent()).toBe("");

    placeRecorder(folder);
    await alert.getByRole("button", { name: retry }).click();
    await mainFrame(page).waitFor();
    expect(await front.commands(PREPARE)).toHaveLength(2);
    expect(readSettings(dataDir).summaries).toBe(true);
  });
});

test("a run with notes that fails offers transcription only, which saves notes off and opens the main frame", async () => {
  // No engine answers and none can be fetched: every run with notes fails.
  const { home, dataDir } = makeHome({ prepared: true, settings: { summaries: true } });
  session.later(() => removeHome(home));
  const front = await start(home, { program: join(programFolder(home), "quenlivar_loopback_front") });
  const page = await open(front);
  const alert = page.getByRole("alert");
  await alert.getByText("This PC could not be prepared.").waitFor({ timeout: 30000 });
  expect(await alert.getByRole("button").allTextContents()).toEqual(["Try again", "Transcription only"]);

  await alert.getByRole("button", { name: "Transcription only" }).click();
  await mainFrame(page).waitFor();
  expect((await front.commands(PREPARE)).map((c) => c.args)).toEqual([{ summaries: true }, { summaries: false }]);
  expect(readSettings(dataDir).summaries).toBe(false);
  expect(readLog(dataDir)).toContain("Prepare requested: transcription only.");
});
