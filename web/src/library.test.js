import { describe, expect, test } from "vitest";
import {
  applyUpdate, barFill, deletedMeetings, detailLine, groupByDay, libraryEntry, listQueue, missedUpdates, sameEntry,
  statusText, unfinishedIds,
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

describe("one list request at a time", () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));
  // A fake `list_meetings` whose answers the test releases by hand, and what the view applied.
  function harness({ throwing = false } = {}) {
    const sent = [];
    const applied = [];
    const send = (query) => {
      if (throwing) throw new Error("no bridge");
      let settle;
      const promise = new Promise((resolve, reject) => (settle = { resolve, reject }));
      sent.push({ query, ...settle });
      return promise;
    };
    const ask = listQueue(send, (list) => applied.push(`list ${list}`), (e) => applied.push(`failure ${e}`));
    const queries = () => sent.map((r) => r.query);
    return { ask, sent, applied, queries };
  }

  test("keys typed while a request is out send only the newest text, once the answer is in", async () => {
    const { ask, sent, applied, queries } = harness();
    for (const text of ["t", "th", "the", "the ", "the t"]) ask(text);
    expect(queries()).toEqual(["t"]);
    sent[0].resolve("of t");
    await flush();
    // The answer for "t" no longer answers the field: not shown.
    expect(applied).toEqual([]);
    expect(queries()).toEqual(["t", "the t"]);
    ask("the te");
    sent[1].resolve("of the t");
    await flush();
    sent[2].resolve("of the te");
    await flush();
    expect(queries()).toEqual(["t", "the t", "the te"]);
    expect(applied).toEqual(["list of the te"]);
    // Nothing out: the next key sends at once.
    ask("the tea");
    expect(queries()).toEqual(["t", "the t", "the te", "the tea"]);
  });

  test("a text typed back to the one outstanding waits for that answer and sends nothing more", async () => {
    const { ask, sent, applied, queries } = harness();
    ask("a");
    ask("ab");
    ask("a");
    sent[0].resolve("of a");
    await flush();
    expect(queries()).toEqual(["a"]);
    expect(applied).toEqual(["list of a"]);
  });

  test.each([
    ["an overtaken request fails", 0, ["b"], ["list of b"]],
    ["the newest request fails", 1, ["b"], ["failure Library lock failed."]],
  ])("%s: the queue goes on", async (_, failing, thenSent, want) => {
    const { ask, sent, applied, queries } = harness();
    ask("a");
    ask("b");
    const answers = [["reject", "Library lock failed."], ["resolve", "of b"]];
    if (failing === 1) answers.reverse();
    sent[0][answers[0][0]](answers[0][1]);
    await flush();
    sent[1][answers[1][0]](answers[1][1]);
    await flush();
    expect(queries()).toEqual(["a", ...thenSent]);
    expect(applied).toEqual(want);
    ask("c");
    expect(queries()).toEqual(["a", ...thenSent, "c"]);
  });

  test("a fresh ask for the outstanding text sends it again and shows only the later answer", async () => {
    const { ask, sent, applied, queries } = harness();
    ask("");
    ask("", { fresh: true });
    sent[0].resolve("before the deletion");
    await flush();
    expect(queries()).toEqual(["", ""]);
    sent[1].resolve("after the deletion");
    await flush();
    expect(applied).toEqual(["list after the deletion"]);
  });

  test("a send that throws is a failure and leaves the queue free", async () => {
    const { ask, applied } = harness({ throwing: true });
    ask("a");
    await flush();
    ask("b");
    await flush();
    expect(applied).toEqual(["failure Error: no bridge", "failure Error: no bridge"]);
  });
});

test("updates that came after a list request went out are laid over its answer; earlier ones are in it", () => {
  const missed = missedUpdates();
  missed.note(meeting("a", { status: "error" }));
  missed.sent();
  missed.note(meeting("a", { status: "transcribing" }));
  missed.note(meeting("c", { status: "transcribing" }));
  missed.note(meeting("a", { status: "transcribed" }));
  // Read before the run ended: a still transcribing, c not yet listed.
  const answer = [meeting("a", { status: "transcribing" }), meeting("b")];
  expect(missed.over(answer)).toEqual([
    meeting("c", { status: "transcribing" }),
    meeting("a", { status: "transcribed" }),
    meeting("b"),
  ]);
  missed.sent();
  expect(missed.over(answer)).toEqual(answer);
});

describe("meetings deleted through the page", () => {
  // The Library's answer: the updates that came while the list was out laid over it, less the
  // meetings deleted meanwhile.
  const shown = (missed, deleted, answer) => deleted.from(missed.over(answer));

  // A run that was ending sends its update after the deletion's stop check, while the list that
  // follows the deletion is out; the list, read after the deletion, rightly leaves the meeting out.
  test.each([
    ["answered", true, [meeting("b")]],
    ["refused", false, [meeting("a", { status: "transcribed" }), meeting("b")]],
  ])("an update for a meeting whose deletion the program %s while the list was out", (_, answered, expected) => {
    const missed = missedUpdates();
    const deleted = deletedMeetings();
    missed.sent();
    missed.note(meeting("a", { status: "transcribed" }));
    if (answered) deleted.add("a");
    const answer = answered ? [meeting("b")] : [meeting("a", { status: "transcribing" }), meeting("b")];
    expect(shown(missed, deleted, answer)).toEqual(expected);
    expect(deleted.has("a")).toBe(answered);
  });

  test("a list that holds none of them is the same list; the oldest are forgotten past the limit", () => {
    const deleted = deletedMeetings(2);
    const list = [meeting("a"), meeting("b"), meeting("c")];
    expect(deleted.from(list)).toBe(list);
    deleted.add("a");
    deleted.add("b");
    expect(deleted.from(list)).toEqual([meeting("c")]);
    // Deleting again counts as the newest.
    deleted.add("a");
    deleted.add("c");
    expect(["a", "b", "c"].filter(deleted.has)).toEqual(["a", "c"]);
  });

  test("each deletion is told to the listeners of the moment", () => {
    const deleted = deletedMeetings();
    const told = [];
    const unlisten = deleted.listen(() => told.push(["a", "b"].filter(deleted.has)));
    deleted.add("a");
    unlisten();
    deleted.add("b");
    expect(told).toEqual([["a"]]);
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
