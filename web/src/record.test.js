import { describe, expect, test } from "vitest";
import {
  AT_REST, afterStopCheck, capturing, chosenPath, ENDED, followed, followRecorder, formatClock, levelFromRms, meterBars,
  recordSources, replayed, shownRecording, switchSource,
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
  const both = { ...running, sources: ["mic", "system"] };

  test("boot_plan's recording opens the view on it; none, at rest", () => {
    expect(shownRecording(null)).toEqual(AT_REST);
    expect(shownRecording(both)).toEqual({
      ...AT_REST, phase: "recording", startedAt: 1_741_078_800_000, micOn: true, systemOn: true,
      warning: "The system audio stopped.", path: P, capturing: ["mic"],
    });
    expect(shownRecording({ ...running, stopping: true, lost: [] })).toMatchObject({ phase: "stopping", warning: "" });
  });

  test.each([
    ["a source it lost shows over a warning of its start", { warnings: ["No microphone."] }, "The system audio stopped.",
      "", null],
    ["a warning of its start shows when it lost none", { warnings: ["No microphone."], lost: [] }, "No microphone.", "",
      null],
    ["the error that ended its writing shows, with when its capture ended", { error: "Disk full.", captureEndedMs: 9 },
      "The system audio stopped.", "Disk full.", 9],
    ["the loss of its last source ends its capture", { captureEndedMs: 7 }, "The system audio stopped.", "", 7],
  ])("boot_plan's recording: %s", (_, fields, warning, error, captureEndedAt) => {
    expect(shownRecording({ ...running, ...fields })).toMatchObject({ warning, error, captureEndedAt });
  });

  const started = { name: "recorder-event", payload: { event: "started", out_path: P, sources: ["mic", "system"] } };
  const kept = { name: "meeting-updated", payload: { id: "m1", wavPath: P, status: "recorded" } };
  const other = { name: "meeting-updated", payload: { id: "m2", wavPath: "/other.wav", status: "transcribing" } };
  const shown = shownRecording(both);
  const armed = { ...AT_REST, phase: "arming", systemOn: false };
  const told = (event, message, source = "mic") => ({ name: "recorder-event", payload: { event, source, message } });
  const micLost = told("source_lost", "The microphone is gone.");
  const systemLost = told("source_lost", "The system audio stopped.", "system");
  const diskFull = told("error", "Disk full.");
  const noMic = told("warning", "No microphone.");
  const ended = { ...shown, capturing: [], warning: "The microphone is gone.", captureEndedAt: 5 };
  const afterwards = {
    name: "recorder-event", payload: { event: "started", out_path: "/data/recordings/b.wav", sources: ["system"] },
  };
  const begun = { phase: "recording", startedAt: 5, path: P, capturing: ["mic", "system"] };
  test.each([
    ["a start another page sent shows", AT_REST, started, { ...AT_REST, ...begun }, undefined],
    ["this page's own start shows at once", armed, started, { ...armed, ...begun }, undefined],
    ["the start of the recording shown changes nothing", shown, started, shown, undefined],
    ["a start that replaces the recording shown shows the new one alone", { ...ended, error: "Disk full." }, afterwards,
      { ...AT_REST, micOn: false, phase: "recording", startedAt: 5, path: "/data/recordings/b.wav", capturing: ["system"] },
      undefined],
    ["the meeting of the recording shown ends it", shown, kept, AT_REST, "m1"],
    ["so it does of a stop under way", { ...shown, phase: "stopping" }, kept, AT_REST, "m1"],
    ["this page's own stop waits for its answer", { ...shown, phase: "stopping", ownStop: true }, kept,
      { ...shown, phase: "stopping", ownStop: true }, undefined],
    ["another meeting changes nothing", shown, other, shown, undefined],
    ["nor does any meeting at rest", AT_REST, kept, AT_REST, undefined],
    ["a lost source is the warning, and the other still captures", { ...shown, capturing: ["mic", "system"] }, micLost,
      { ...shown, capturing: ["system"], warning: "The microphone is gone." }, undefined],
    ["the last source lost ends the capture", shown, micLost, ended, undefined],
    ["a loss told again changes nothing", ended, micLost, ended, undefined],
    ["a recorder error ends the capture", shown, diskFull, { ...shown, error: "Disk full.", captureEndedAt: 5 }, undefined],
    ["so it does during a stop", { ...shown, phase: "stopping" }, diskFull,
      { ...shown, phase: "stopping", error: "Disk full.", captureEndedAt: 5 }, undefined],
    ["an error after the capture ended keeps when it ended", { ...ended, captureEndedAt: 3 }, diskFull,
      { ...ended, captureEndedAt: 3, error: "Disk full." }, undefined],
    ["an error at rest is a start's, shown by the page that asked", { ...AT_REST, startWarning: "No microphone." },
      diskFull, AT_REST, undefined],
    ["so is one while arming", armed, diskFull, armed, undefined],
    ["a loss at rest is no news here", AT_REST, micLost, AT_REST, undefined],
    ["a start's warning waits for its start", armed, noMic, { ...armed, startWarning: "No microphone." }, undefined],
    ["a start's warning stays with it", { ...AT_REST, startWarning: "No microphone." }, started,
      { ...AT_REST, ...begun, warning: "No microphone." }, undefined],
    ["a start clears what was shown at rest", { ...AT_REST, error: "Disk full.", warning: "Old." }, started,
      { ...AT_REST, ...begun }, undefined],
  ])("%s", (_, state, message, want, saved) => {
    expect(followRecorder(state, message, 5)).toEqual(saved === undefined ? { state: want } : { state: want, saved });
  });

  test("a recording captures until it lost every source it started with, or failed", () => {
    let state = followRecorder(AT_REST, started, 1).state;
    expect(capturing(state)).toBe(true);
    state = followRecorder(state, systemLost, 2).state;
    expect(capturing(state)).toBe(true);
    state = followRecorder(state, micLost, 3).state;
    expect(capturing(state)).toBe(false);
    expect(state.captureEndedAt).toBe(3);
    expect(capturing(followRecorder(followRecorder(AT_REST, started, 1).state, diskFull, 2).state)).toBe(false);
    expect(capturing({ ...state, phase: "stopping", captureEndedAt: null })).toBe(false);
  });

  test("the frame keeps only the events it follows", () => {
    expect([started, kept, other, micLost, diskFull, noMic].every(followed)).toBe(true);
    for (const event of ["level", "stopped", "ready", "pong"])
      expect(followed({ name: "recorder-event", payload: { event } })).toBe(false);
  });

  const stopping = { ...shown, phase: "stopping" };
  const newer = { ...running, path: "/data/recordings/2025-03-04-091500.wav", startedMs: 1_741_079_700_000, lost: [] };
  test.each([
    ["a stop still under way waits on", stopping, { ...both, stopping: true }, stopping],
    ["a stop that failed records on, with its Stop", stopping, both, shown],
    ["a stop that ended without a meeting leaves the view at rest", stopping, null, AT_REST],
    ["a recording begun since is shown", stopping, newer, shownRecording(newer)],
    ["this page's own stop waits for its answer", { ...stopping, ownStop: true }, null, { ...stopping, ownStop: true }],
    ["a recording no longer stopping is not touched", shown, null, shown],
  ])("asked again during another page's stop: %s", (_, state, recording, want) => {
    expect(afterStopCheck(state, recording)).toEqual(want);
  });

  test("events heard before boot_plan's answer, applied again over it, end where it stands", () => {
    const replay = (state, messages) =>
      replayed(messages).reduce((at, m) => followRecorder(at.state, m, 5), { state });
    // Started and kept before the answer, which found nothing running: the meeting is reported.
    expect(replay(AT_REST, [started, kept])).toEqual({ state: AT_REST, saved: "m1" });
    // Started before the answer, which shows it: as shown.
    expect(replay(shown, [started])).toEqual({ state: shown });
    // A start's warning, a loss and an error before the answer, which holds them all: as shown.
    const failed = shownRecording({ ...both, warnings: ["No microphone."], error: "Disk full.", captureEndedMs: 4 });
    expect(replay(failed, [noMic, started, systemLost, diskFull])).toEqual({ state: failed });
    // Told before an answer that found nothing running yet: the recording shows with them.
    expect(replay(AT_REST, [noMic, started, micLost, diskFull]).state).toMatchObject({
      phase: "recording", warning: "The microphone is gone.", error: "Disk full.", captureEndedAt: 5,
    });
    // An earlier recording's news, and its end, before the start of the one the answer shows: none of it.
    const next = { ...newer, warnings: ["No microphone."] };
    const nextStarted = { name: "recorder-event", payload: { event: "started", out_path: next.path, sources: ["system"] } };
    expect(replay(shownRecording(next), [micLost, diskFull, kept, noMic, nextStarted])).toEqual({
      state: shownRecording(next),
    });
  });

  test("only the last start and its warnings are applied again", () => {
    expect(replayed([micLost, started, diskFull])).toEqual([started, diskFull]);
    expect(replayed([micLost, diskFull, noMic, started, micLost])).toEqual([noMic, started, micLost]);
    expect(replayed([micLost, diskFull])).toEqual([micLost, diskFull]);
    const heard = [{ message: diskFull }, { message: started }];
    expect(replayed(heard, (h) => h.message)).toEqual([{ message: started }]);
  });

  test("a recording that is over leaves nothing of its news", () => {
    expect({ ...ended, error: "Disk full.", startWarning: "x", ...ENDED }).toEqual({
      ...AT_REST, micOn: true, systemOn: true,
    });
  });
});
