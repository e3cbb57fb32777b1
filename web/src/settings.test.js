import { describe, expect, test } from "vitest";
import {
  afterDownloadAnswered, downloadFromEvent, downloadLines, initialSettingsState, notesModelChoices, saveChain,
  settingsReducer, settingsScreen,
} from "./settings.js";
import { translate } from "./texts.js";

const en = (key) => translate("en", key);
const es = (key) => translate("es", key);
const SEVEN_B = "qwen2.5:7b-instruct-q4_K_M";
const THREE_B = "qwen2.5:3b-instruct";
const models = (...names) => names.map((name) => ({ name, sizeBytes: 1 }));

test.each([
  ["engine stopped, current is a fixed choice", [], THREE_B, [SEVEN_B, THREE_B]],
  ["engine stopped, current is another model", [], "llama3:8b", [SEVEN_B, THREE_B, "llama3:8b"]],
  ["engine running", models(THREE_B, "other:1b"), SEVEN_B, [SEVEN_B, THREE_B, "other:1b"]],
  ["engine running, current listed", models(THREE_B, "other:1b"), "other:1b", [SEVEN_B, THREE_B, "other:1b"]],
  ["engine running, current none of these", models(THREE_B, "other:1b"), "x:2b", [SEVEN_B, THREE_B, "other:1b", "x:2b"]],
  ["engine listing a name twice", models("b:1", "a:1", "b:1"), SEVEN_B, [SEVEN_B, THREE_B, "b:1", "a:1"]],
])("notes-model list: %s", (_, engineModels, current, want) => {
  expect(notesModelChoices(engineModels, current)).toEqual(want);
});

describe("the download line", () => {
  const line = (event, payload) => downloadFromEvent(event, { done: false, ...payload });
  test.each([
    ["a Whisper model", en, line("model-download", { name: "small", pct: 42 }), { whisper: "Downloading… small 42%", speakers: "" }],
    ["the speaker tools", en, line("model-download", { name: "speakers", pct: 42 }), { whisper: "", speakers: "Downloading… Speaker labels 42%" }],
    ["the speaker tools in Spanish", es, line("model-download", { name: "speakers", pct: 42 }), { whisper: "", speakers: "Descargando… Etiquetas de hablantes 42%" }],
    ["a notes model", en, line("model-pull", { name: THREE_B, pct: 7 }), { whisper: `Downloading… ${THREE_B} 7%`, speakers: "" }],
    ["a pull named speakers", en, line("model-pull", { name: "speakers", pct: 7 }), { whisper: "Downloading… speakers 7%", speakers: "" }],
    ["nothing running", en, null, { whisper: "", speakers: "" }],
  ])("%s", (_, t, download, want) => {
    expect(downloadLines(download, t)).toEqual(want);
  });

  test("an event with done ends it", () => {
    expect(downloadFromEvent("model-download", { name: "small", pct: 100, done: true })).toBeNull();
    expect(downloadFromEvent("model-pull", { name: SEVEN_B, pct: 0, done: true })).toBeNull();
  });

  test.each([
    ["its own answer", "model-download", "base", null],
    ["another model's answer", "model-download", "small", "kept"],
    ["the other event's answer", "model-pull", "base", "kept"],
  ])("a running base download after %s", (_, event, name, want) => {
    const running = line("model-download", { name: "base", pct: 42 });
    expect(afterDownloadAnswered(running, event, name)).toBe(want === "kept" ? running : null);
  });
});

test.each([
  ["outside the program", { inShell: false, loading: true, shown: null, error: "" }, "outside"],
  ["the first load", { inShell: true, loading: true, shown: null, error: "" }, "loading"],
  ["a later load", { inShell: true, loading: true, shown: {}, error: "" }, "loading"],
  ["loaded", { inShell: true, loading: false, shown: {}, error: "" }, "cards"],
  ["loaded, a later load failed", { inShell: true, loading: false, shown: {}, error: "x" }, "cards"],
  ["the first load failed", { inShell: true, loading: false, shown: null, error: "x" }, "failed"],
])("screen: %s", (_, state, want) => {
  expect(settingsScreen(state)).toBe(want);
});

describe("the save chain", () => {
  // A program whose answers the test gives by hand, one per request, in any order.
  function program() {
    const requests = [];
    const send = (record) =>
      new Promise((resolve, reject) => requests.push({ record, resolve, reject }));
    return { requests, send };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test("sends a save only after the one before has answered, and only the newest counts", async () => {
    const { requests, send } = program();
    const chain = saveChain(send);
    const first = chain.save({ locale: "es" });
    const second = chain.save({ locale: "en" });
    await settle();
    expect(requests.map((r) => r.record)).toEqual([{ locale: "es" }]);
    expect(chain.outstanding).toBe(2);
    requests[0].resolve({ locale: "es" });
    await settle();
    expect(requests.map((r) => r.record)).toEqual([{ locale: "es" }, { locale: "en" }]);
    requests[1].resolve({ locale: "en" });
    expect(await first).toEqual({ ok: true, value: { locale: "es" }, newest: false });
    expect(await second).toEqual({ ok: true, value: { locale: "en" }, newest: true });
    expect(chain.outstanding).toBe(0);
    expect(chain.made).toBe(2);
  });

  test("a failed save does not stop the next", async () => {
    const { requests, send } = program();
    const chain = saveChain(send);
    const first = chain.save({ whisperModel: "base" });
    const second = chain.save({ whisperModel: "small" });
    await settle();
    requests[0].reject("Is a directory");
    await settle();
    expect(requests).toHaveLength(2);
    requests[1].reject("Permission denied");
    expect(await first).toEqual({ ok: false, error: "Is a directory", newest: false });
    expect(await second).toEqual({ ok: false, error: "Permission denied", newest: true });
  });

  test("a save made after an answer arrived makes that answer old", async () => {
    const { requests, send } = program();
    const chain = saveChain(send);
    const first = chain.save(1);
    await settle();
    requests[0].resolve(1);
    chain.save(2);
    expect((await first).newest).toBe(false);
  });
});

describe("the view's state", () => {
  const record = (fields = {}) => ({ locale: "en", summaries: false, ...fields });
  const ok = (value, newest = true) => ({ ok: true, value, newest });
  const failed = (error, newest = true) => ({ ok: false, error, newest });
  const running = (event, name) => downloadFromEvent(event, { name, pct: 42, done: false });
  const opened = {
    ...initialSettingsState(true),
    shown: record(),
    loading: false,
    notice: "bootModel",
    error: "Old failure.",
  };
  // Each case: the state's fields before (over `opened`), the action, and the fields it changes.
  test.each([
    ["a load starts", {}, { type: "load" }, { loading: true }],
    ["a load's answers", {}, { type: "read", settings: record({ locale: "es" }), inventory: { small: true }, status: { running: true, version: "1" } },
      { shown: record({ locale: "es" }), inventory: { small: true }, engineStatus: { running: true, version: "1" } }],
    ["a load's answers after a save made meanwhile", {}, { type: "read", settings: null, inventory: {}, status: { running: false } },
      { inventory: {}, engineStatus: { running: false } }],
    ["a load ends", { loading: true }, { type: "loaded" }, { loading: false, error: "" }],
    ["a load fails", { loading: true }, { type: "load-failed", error: "Settings lock failed." }, { loading: false, error: "Settings lock failed." }],
    ["a change", {}, { type: "changed", settings: record({ locale: "es" }) }, { shown: record({ locale: "es" }) }],
    ["the newest save answers", {}, { type: "saved", outcome: ok(record({ summaries: true })) },
      { shown: record({ summaries: true }), notice: "", error: "" }],
    ["an older save answers", {}, { type: "saved", outcome: ok(record({ summaries: true }), false) }, {}],
    ["the newest save fails", {}, { type: "saved", outcome: failed("Disk full.") }, { error: "Disk full." }],
    ["an older save fails", {}, { type: "saved", outcome: failed("Disk full.", false) }, {}],
    ["notes switched on", {}, { type: "notes-switched", on: true }, { preparing: true }],
    ["notes switched off", {}, { type: "notes-switched", on: false }, {}],
    ["the switch's save answers", {}, { type: "notes-saved", outcome: ok(record({ summaries: true })) }, { shown: record({ summaries: true }) }],
    ["the switch's save fails", {}, { type: "notes-saved", outcome: failed("Disk full.") }, {}],
    ["the preparation runs", { notice: "" }, { type: "preparing" }, { notice: "bootModel" }],
    ["the preparation answers", { preparing: true }, { type: "prepared" }, { preparing: false, notice: "" }],
    ["the preparation fails", { preparing: true }, { type: "prepare-failed", error: "No engine." }, { notice: "", error: "No engine." }],
    ["notes saved back off", { preparing: true }, { type: "notes-off-saved", outcome: ok(record()) }, { preparing: false }],
    ["notes not saved back off", { preparing: true, shown: record({ summaries: true }) }, { type: "notes-off-saved", outcome: failed("Disk full.") },
      { preparing: false }],
    ["a download event", {}, { type: "download-event", event: "model-pull", payload: { name: "m", pct: 42, done: false } },
      { download: running("model-pull", "m") }],
    ["a Whisper download starts", { whisperRunning: { small: true } }, { type: "whisper-started", name: "base" },
      { whisperRunning: { small: true, base: true } }],
    ["its answer ends its line", { whisperRunning: { base: true }, download: running("model-download", "base") },
      { type: "whisper-answered", name: "base", outcome: ok(null) }, { whisperRunning: { base: false }, download: null }],
    ["its failure, another model's line running", { whisperRunning: { base: true }, download: running("model-download", "small") },
      { type: "whisper-answered", name: "base", outcome: failed("Offline.") }, { whisperRunning: { base: false }, error: "Offline." }],
    ["the speaker tools download", { notice: "" }, { type: "speakers-started" }, { notice: "speakersDownloading", speakersRunning: true }],
    ["the speaker tools answer", { notice: "speakersDownloading", speakersRunning: true, download: running("model-download", "speakers") },
      { type: "speakers-answered", outcome: ok(null) }, { notice: "", speakersRunning: false, download: null }],
    ["the speaker tools fail", { notice: "speakersDownloading", speakersRunning: true },
      { type: "speakers-answered", outcome: failed(new Error("Checksum mismatch.")) }, { notice: "", speakersRunning: false, error: "Checksum mismatch." }],
    ["a notes model's pull answers", { download: running("model-pull", "m") }, { type: "pull-answered", name: "m", outcome: ok(null) }, { download: null }],
    ["a notes model's pull fails", { download: running("model-pull", "m") }, { type: "pull-answered", name: "n", outcome: failed("Pull failed.") },
      { error: "Pull failed." }],
    ["an unknown action", {}, { type: "other" }, {}],
  ])("%s", (_, before, action, changed) => {
    const state = { ...opened, ...before };
    expect(settingsReducer(state, action)).toEqual({ ...state, ...changed });
  });

  test.each([
    [true, true],
    [false, false],
  ])("inside the program %s, the view opens loading: %s", (inShell, loading) => {
    expect(initialSettingsState(inShell)).toMatchObject({ shown: null, loading, preparing: false, download: null });
  });
});
