import { describe, expect, test } from "vitest";
import {
  applyUpdate, barFill, detailLine, groupByDay, latestOnly, libraryEntry, sameEntry, statusText, unfinishedIds,
} from "./library.js";
import { translate } from "./texts.js";

// Day boundaries are local: a zone an hour east of UTC moves them off UTC's midnight.
process.env.TZ = "Europe/Madrid";
const t = (key) => translate("en", key);
const meeting = (id, fields = {}) => ({ id, createdMs: 0, durationMs: 5000, status: "recorded", ...fields });

describe("groupByDay", () => {
  const now = Date.UTC(2025, 2, 4, 9, 0); // 10:00 in Madrid
  const today = Date.UTC(2025, 2, 3, 23, 0); // 00:00 in Madrid
  const day = 86_400_000;
  const keys = (list) => groupByDay(list, now).map((g) => [g.key, g.meetings.map((m) => m.id)]);

  test.each([
    [today, "today"],
    [today - 1, "yesterday"],
    [today - day, "yesterday"],
    [today - day - 1, "earlier"],
    [now + 1000, "today"],
  ])("a meeting made at %d is under %s", (createdMs, key) => {
    expect(keys([meeting("a", { createdMs })])).toEqual([[key, ["a"]]]);
  });

  test("groups come in the order of their first meeting and keep the list order", () => {
    const list = [
      meeting("y1", { createdMs: today - 5 }),
      meeting("t1", { createdMs: today + 5 }),
      meeting("e1", { createdMs: 0 }),
      meeting("y2", { createdMs: today - 9 }),
    ];
    expect(keys(list)).toEqual([
      ["yesterday", ["y1", "y2"]],
      ["today", ["t1"]],
      ["earlier", ["e1"]],
    ]);
  });
});

test.each([
  ["recorded", "Recorded"],
  ["transcribing", "Transcribing"],
  ["transcribed", "Transcribed"],
  ["summarizing", "Summarizing"],
  ["ready", "Notes ready"],
  ["error", "Needs attention"],
  ["archived", "Recorded"],
])("status %s reads %s", (status, want) => {
  expect(statusText(status, t)).toBe(want);
});

describe("the detail line", () => {
  test.each([
    ["transcribing", 37, "0:05 · Transcribing · 37%"],
    ["summarizing", 0, "0:05 · Summarizing · 0%"],
    ["transcribing", undefined, "0:05 · Transcribing"],
    ["transcribed", 37, "0:05 · Transcribed"],
  ])("%s with percent %s reads %s", (status, pct, want) => {
    expect(detailLine(meeting("a", { status }), pct, t)).toBe(want);
  });

  test.each([
    [undefined, { width: "40%", pulsing: true }],
    [0, { width: "40%", pulsing: true }],
    [37, { width: "37%", pulsing: false }],
  ])("percent %s fills the bar %j", (pct, want) => {
    expect(barFill(pct)).toEqual(want);
  });
});

test("an update replaces its meeting in place; an unknown one goes first", () => {
  const list = [meeting("a"), meeting("b")];
  expect(applyUpdate(list, meeting("b", { status: "error" }))).toEqual([meeting("a"), meeting("b", { status: "error" })]);
  expect(applyUpdate(list, meeting("c")).map((m) => m.id)).toEqual(["c", "a", "b"]);
  expect(list.map((m) => m.status)).toEqual(["recorded", "recorded"]);
});

test("the keeper picks unfinished meetings in list order", () => {
  const list = ["ready", "summarizing", "error", "recorded", "transcribed", "transcribing"].map((status, i) =>
    meeting(`m${i}`, { status }),
  );
  expect(unfinishedIds(list)).toEqual(["m1", "m3", "m5"]);
});

describe("loads answered out of order", () => {
  const deferred = () => {
    let settle;
    const promise = new Promise((resolve, reject) => (settle = { resolve, reject }));
    return { promise, ...settle };
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));

  test("only the latest load applies, its answer or its failure", async () => {
    const run = latestOnly();
    const applied = [];
    const loads = [deferred(), deferred(), deferred()];
    for (const [i, load] of loads.entries())
      run(load.promise, (v) => applied.push(`answer ${i} ${v}`), (e) => applied.push(`failure ${i} ${e}`));
    loads[2].resolve("xyz");
    loads[0].resolve("x");
    loads[1].reject("late");
    await flush();
    expect(applied).toEqual(["answer 2 xyz"]);

    const last = deferred();
    run(last.promise, (v) => applied.push(`answer 3 ${v}`), (e) => applied.push(`failure 3 ${e}`));
    last.reject("Library lock failed.");
    await flush();
    expect(applied).toEqual(["answer 2 xyz", "failure 3 Library lock failed."]);
  });
});

test("an entry keeps what it shows of a meeting, and nothing of its transcript", () => {
  const whole = {
    id: "a", createdMs: 7, wavPath: "/r/a.wav", durationMs: 5000, transcript: "Long.", segments: [{ text: "Long." }],
    summaryMd: "## Notes", language: "en", status: "ready", error: "",
  };
  expect(libraryEntry(whole)).toEqual({ id: "a", createdMs: 7, durationMs: 5000, status: "ready" });
});

describe("sameEntry", () => {
  const entry = { id: "a", createdMs: 7, durationMs: 5000, status: "ready" };
  test.each([
    [{}, true],
    [{ id: "b" }, false],
    [{ createdMs: 8 }, false],
    [{ durationMs: 5001 }, false],
    [{ status: "error" }, false],
  ])("an entry changed by %o is drawn again: %s", (change, same) => {
    expect(sameEntry(entry, { ...entry, ...change })).toBe(same);
  });
});
