import { describe, expect, test } from "vitest";
import { addLogLine, barWidth, bootLine, INITIAL_PROGRESS, shownLogLine, typewriterStep } from "./boot.js";
import { translate } from "./texts.js";

const t = (key) => translate("en", key);
const ev = (phase, percent, detail) => ({ phase, percent, detail });

describe("bootLine", () => {
  test.each([
    [ev("notes", 100, "have:qwen2.5:7b-instruct-q4_K_M"), "The notes model is already on this PC. qwen2.5:7b-instruct-q4_K_M"],
    [ev("notes", 100, "have:qwen2.5:3b-instruct"), "The notes model is already on this PC. qwen2.5:3b-instruct"],
    [ev("notes", 100, "have:"), "The notes model is already on this PC."],
    [ev("notes", 0, "qwen2.5:3b-instruct"), "Downloading the notes model (first time only)… qwen2.5:3b-instruct 0%"],
    [ev("notes", -1, "qwen2.5:3b-instruct"), "Downloading the notes model (first time only)… qwen2.5:3b-instruct"],
    [ev("notes", 100, ""), "Downloading the notes model (first time only)… 100%"],
    [ev("whisper", 0, ""), "Downloading transcription… 0%"],
    [ev("whisper", 100, "ggml-small.bin"), "Downloading transcription… 100%"],
    [ev("whisper", -1, "ggml-small.bin · 12 MB"), "Downloading transcription…"],
    [ev("ready", 100, ""), "Opening the app…"],
    [ev("engine", -1, "extract"), "Extracting the local engine…"],
    [ev("speakers", 30, "extract"), "Extracting the local engine…"],
    [ev("engine", -1, "start"), "Starting the local engine…"],
    [ev("engine", 45, "ollama.tgz · 120 MB"), "Downloading the local engine… 45%"],
    [ev("engine", -1, "ollama.tgz · 120 MB"), "Downloading the local engine… ollama.tgz · 120 MB"],
    [ev("engine", 100, ""), "Starting the local engine…"],
    [INITIAL_PROGRESS, "Checking the local engine…"],
    [ev("speakers", 50, "embedding.onnx"), "Checking the local engine…"],
  ])("%j reads %j", (progress, want) => {
    expect(bootLine(progress, t)).toBe(want);
  });

  test("speaks the page's language", () => {
    expect(bootLine(ev("engine", 100, ""), (key) => translate("es", key))).toBe("Iniciando el motor local…");
  });
});

describe("the boot log", () => {
  const feed = (phases) => phases.reduce((lines, [phase, text]) => addLogLine(lines, phase, text), []);

  test("keeps one line per phase, the newest last", () => {
    const lines = feed([["engine", "a"], ["engine", "b"], ["notes", "c"]]);
    expect(lines).toEqual(["engine b", "notes c"]);
    expect(addLogLine(lines, "engine", "d")).toEqual(["notes c", "engine d"]);
  });

  test("keeps the last eight lines", () => {
    const lines = feed(Array.from({ length: 10 }, (_, i) => [`p${i}`, "x"]));
    expect(lines).toEqual(["p2 x", "p3 x", "p4 x", "p5 x", "p6 x", "p7 x", "p8 x", "p9 x"]);
  });

  test("a phase that begins like another keeps its own line", () => {
    expect(feed([["engine", "a"], ["engine2", "b"], ["engine", "c"]])).toEqual(["engine2 b", "engine c"]);
  });

  test.each([
    ["engine Starting the local engine…", "Starting the local engine…"],
    ["notes x", "x"],
    ["whisper Downloading transcription… 5%", "Downloading transcription… 5%"],
    ["ready Opening the app…", "Opening the app…"],
    ["speakers Checking the local engine…", "speakers Checking the local engine…"],
  ])("%j shows as %j", (line, want) => {
    expect(shownLogLine(line)).toBe(want);
  });
});

describe("the boot bar", () => {
  test.each([
    [-1, false, null],
    [-1, true, 0],
    [45, false, 45],
    [45, true, 45],
    [140, false, 100],
  ])("percent %d with failure %s fills %j", (percent, failed, want) => {
    expect(barWidth(percent, failed)).toBe(want);
  });
});

describe("the typewriter", () => {
  // Runs the typewriter for `steps` steps from `state`, noting each wait and the text shown after it.
  function run(state, steps) {
    const out = [];
    for (let i = 0; i < steps; i++) {
      const { delay, next } = typewriterStep(state);
      out.push([delay, ["Windows", "Mac", "Linux"][next.word].slice(0, next.shown)]);
      state = next;
    }
    return out;
  }

  test("types at 85 ms, holds 1100 ms, deletes at 45 ms, waits 280 ms for the next word", () => {
    expect(run({ word: 1, shown: 0, deleting: false }, 9)).toEqual([
      [85, "M"], [85, "Ma"], [85, "Mac"],
      [1100, "Mac"],
      [45, "Ma"], [45, "M"], [45, ""],
      [280, ""],
      [85, "L"],
    ]);
  });

  test("comes back to Windows after Linux", () => {
    const { delay, next } = typewriterStep({ word: 2, shown: 0, deleting: true });
    expect(delay).toBe(280);
    expect(next).toEqual({ word: 0, shown: 0, deleting: false });
  });
});
