import { describe, expect, test } from "vitest";
import { chosenPath, formatClock, levelFromRms, meterBars, recordSources, switchSource } from "./record.js";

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
