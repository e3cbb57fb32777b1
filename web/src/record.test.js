import { describe, expect, test } from "vitest";
import {
  AT_REST, afterStopCheck, chosenPath, followed, followRecorder, formatClock, levelFromRms, meterBars, recordSources, shownRecording,
  switchSource,
} from "./record.js";

describe("formatClock", () => {
  test.each([
    [0, "00:00"],
    [999, "00:00"],
    [59_999, "00:59"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [36_000_000, "10:00:00"],
  ])("%d ms reads %s", (ms, want) => {
    expect(formatClock(ms)).toBe(want);
  });
});

describe("the meter", () => {
  const lit = (rms, recording = true) =>
    meterBars(levelFromRms(rms), recording).flatMap((bar, i) => (bar.lit ? [i] : []));
  const upTo = (n) => Array.from({ length: n + 1 }, (_, i) => i);
  test.each([
    [0, []],
    [0.1, upTo(9)],
    [0.1414, upTo(13)],
    [0.25, upTo(23)],
    [1, upTo(23)],
  ])("rms %d lights %j", (rms, want) => {
    expect(lit(rms)).toEqual(want);
  });

  test("lights nothing while not recording, whatever the level", () => {
    expect(lit(1, false)).toEqual([]);
  });

  test("bars grow from 8 px by 28 px over the 24", () => {
    const bars = meterBars(0, false);
    expect(bars).toHaveLength(24);
    expect(bars[0].height).toBe(8);
    expect(bars[12].height).toBe(22);
  });
});

describe("sources", () => {
  test.each([
    [true, true, ["mic", "system"]],
    [true, false, ["mic"]],
    [false, true, ["system"]],
  ])("mic %s, system %s send %j", (mic, system, want) => {
    expect(recordSources(mic, system)).toEqual(want);
  });

  test("the last source on cannot be switched off", () => {
    const both = { micOn: true, systemOn: true };
    const micOnly = switchSource(both, "system", false);
    expect(micOnly).toEqual({ refused: false, switches: { micOn: true, systemOn: false } });
    expect(switchSource(micOnly.switches, "mic", false)).toEqual({ refused: true, switches: micOnly.switches });
    expect(switchSource(micOnly.switches, "system", true).switches).toEqual(both);
  });
});

test.each([
  [null, null],
  ["/a.wav", "/a.wav"],
  [["/a.wav", "/b.wav"], "/a.wav"],
  [[], null],
])("the dialog's answer %j imports %j", (answer, want) => {
  expect(chosenPath(answer)).toBe(want);
});

describe("a recording this page did not start", () => {
  const P = "/data/recordings/2025-03-04-090000.wav";
  const running = {
    path: P, startedMs: 1_741_078_800_000, sources: ["system"], stopping: false,
    lost: [{ source: "system", message: "The system audio stopped." }],
  };

  test("boot_plan's recording opens the view on it; none, at rest", () => {
    expect(shownRecording(null)).toEqual(AT_REST);
    expect(shownRecording(running)).toEqual({
      phase: "recording", startedAt: 1_741_078_800_000, micOn: false, systemOn: true,
      warning: "The system audio stopped.", error: "", failed: false, path: P, ownStop: false,
    });
    expect(shownRecording({ ...running, stopping: true, lost: [] })).toMatchObject({ phase: "stopping", warning: "" });
  });

  test.each([
    ["a source it lost shows over a warning of its start", { warnings: ["No microphone."] }, "The system audio stopped.", ""],
    ["a warning of its start shows when it lost none", { warnings: ["No microphone."], lost: [] }, "No microphone.", ""],
    ["the error that ended its writing shows, and it has failed", { error: "Disk full." }, "The system audio stopped.",
      "Disk full."],
  ])("boot_plan's recording: %s", (_, fields, warning, error) => {
    expect(shownRecording({ ...running, ...fields })).toMatchObject({ warning, error, failed: error !== "" });
  });

  const started = { name: "recorder-event", payload: { event: "started", out_path: P, sources: ["mic", "system"] } };
  const kept = { name: "meeting-updated", payload: { id: "m1", wavPath: P, status: "recorded" } };
  const other = { name: "meeting-updated", payload: { id: "m2", wavPath: "/other.wav", status: "transcribing" } };
  const shown = shownRecording(running);
  const armed = { ...AT_REST, phase: "arming", systemOn: false };
  const told = (event, message) => ({ name: "recorder-event", payload: { event, source: "mic", message } });
  const micLost = told("source_lost", "The microphone is gone.");
  const diskFull = told("error", "Disk full.");
  const noMic = told("warning", "No microphone.");
  test.each([
    ["a start another page sent shows", AT_REST, started, { ...AT_REST, phase: "recording", startedAt: 5, path: P }, undefined],
    ["this page's own start shows at once", armed, started, { ...armed, phase: "recording", startedAt: 5, path: P }, undefined],
    ["the start of the recording shown changes nothing", shown, started, shown, undefined],
    ["the meeting of the recording shown ends it", shown, kept, AT_REST, "m1"],
    ["so it does of a stop under way", { ...shown, phase: "stopping" }, kept, AT_REST, "m1"],
    ["this page's own stop waits for its answer", { ...shown, phase: "stopping", ownStop: true }, kept,
      { ...shown, phase: "stopping", ownStop: true }, undefined],
    ["another meeting changes nothing", shown, other, shown, undefined],
    ["nor does any meeting at rest", AT_REST, kept, AT_REST, undefined],
    ["a lost source is the warning", shown, micLost, { ...shown, warning: "The microphone is gone." }, undefined],
    ["a recorder error fails the recording", shown, diskFull, { ...shown, error: "Disk full.", failed: true }, undefined],
    ["so it does during a stop", { ...shown, phase: "stopping" }, diskFull,
      { ...shown, phase: "stopping", error: "Disk full.", failed: true }, undefined],
    ["an error at rest fails nothing", AT_REST, diskFull, { ...AT_REST, error: "Disk full." }, undefined],
    ["nor does a start's", armed, diskFull, { ...armed, error: "Disk full." }, undefined],
    ["a start's warning stays with it", { ...AT_REST, warning: "No microphone." }, started,
      { ...AT_REST, warning: "No microphone.", phase: "recording", startedAt: 5, path: P }, undefined],
    ["a start clears an error at rest", { ...AT_REST, error: "Disk full." }, started,
      { ...AT_REST, phase: "recording", startedAt: 5, path: P }, undefined],
  ])("%s", (_, state, message, want, saved) => {
    expect(followRecorder(state, message, 5)).toEqual(saved === undefined ? { state: want } : { state: want, saved });
  });

  test("the frame keeps only the events it follows", () => {
    expect([started, kept, other, micLost, diskFull, noMic].every(followed)).toBe(true);
    for (const event of ["level", "stopped", "ready", "pong"])
      expect(followed({ name: "recorder-event", payload: { event } })).toBe(false);
  });

  const stopping = { ...shown, phase: "stopping" };
  const newer = { ...running, path: "/data/recordings/2025-03-04-091500.wav", startedMs: 1_741_079_700_000, lost: [] };
  test.each([
    ["a stop still under way waits on", stopping, { ...running, stopping: true }, stopping],
    ["a stop that failed records on, with its Stop", stopping, running, shown],
    ["a stop that ended without a meeting leaves the view at rest", stopping, null, AT_REST],
    ["a recording begun since is shown", stopping, newer, shownRecording(newer)],
    ["this page's own stop waits for its answer", { ...stopping, ownStop: true }, null, { ...stopping, ownStop: true }],
    ["a recording no longer stopping is not touched", shown, null, shown],
  ])("asked again during another page's stop: %s", (_, state, recording, want) => {
    expect(afterStopCheck(state, recording)).toEqual(want);
  });

  test("events heard before boot_plan's answer, applied again over it, end where it stands", () => {
    const replay = (state, messages) => messages.reduce((at, m) => followRecorder(at.state, m, 5), { state });
    // Started and kept before the answer, which found nothing running: the meeting is reported.
    expect(replay(AT_REST, [started, kept])).toEqual({ state: AT_REST, saved: "m1" });
    // Started before the answer, which shows it: as shown.
    expect(replay(shown, [started])).toEqual({ state: shown });
    // A start's warning, a loss and an error before the answer, which holds them all: as shown.
    const failed = shownRecording({ ...running, warnings: ["No microphone."], error: "Disk full." });
    expect(replay(failed, [noMic, started, told("source_lost", "The system audio stopped."), diskFull]))
      .toEqual({ state: failed });
    // Told before an answer that found nothing running yet: the recording shows with them.
    expect(replay(AT_REST, [noMic, started, micLost, diskFull]).state).toMatchObject({
      phase: "recording", warning: "The microphone is gone.", error: "Disk full.", failed: true,
    });
  });
});
