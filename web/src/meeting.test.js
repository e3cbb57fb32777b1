import { describe, expect, test } from "vitest";
import {
  errorDisplay, errorShown, initialMeetingState, joinSegmentText, meetingReducer, mergeSegments, needsProcessing,
  notesShown, progressPanel, retryKind, speakerCaption, transcriptForCopy, transcriptRows, wantsNotes,
} from "./meeting.js";
import { translate } from "./texts.js";

const en = (key) => translate("en", key);
const es = (key) => translate("es", key);
const seg = (startMs, endMs, text, speaker = "") => ({ startMs, endMs, text, speaker });
const merged = (segments) => mergeSegments(segments).map(({ start, end, speaker, text }) => [start, end, speaker, text]);

describe("mergeSegments", () => {
  test.each([
    ["one speaker close together, another after",
      [seg(0, 1000, "Hello", "mic"), seg(2000, 3000, "world", "mic"), seg(3500, 4000, "Hi", "system")],
      [[0, 3000, "mic", "Hello world"], [3500, 4000, "system", "Hi"]]],
    ["a word cut by a hyphen, 500 ms apart", [seg(0, 1000, "recog-", "1"), seg(1500, 2000, "nition", "1")],
      [[0, 2000, "1", "recognition"]]],
    ["the same 3000 ms apart", [seg(0, 1000, "recog-", "1"), seg(4000, 5000, "nition", "1")],
      [[0, 1000, "1", "recog-"], [4000, 5000, "1", "nition"]]],
    ["exactly 2500 ms apart joins", [seg(0, 1000, "a"), seg(3500, 4000, "b")], [[0, 4000, "", "a b"]]],
    ["2501 ms apart does not", [seg(0, 1000, "a"), seg(3501, 4000, "b")], [[0, 1000, "", "a"], [3501, 4000, "", "b"]]],
    ["a blank or missing text is dropped", [seg(0, 1000, " \u3000\n"), seg(0, 1000, undefined), null, seg(5000, 6000, " x ")],
      [[5000, 6000, "", "x"]]],
    ["a missing or non-numeric start is 0", [{ endMs: 900, text: "a" }, seg("soon", 900, "b", "2")],
      [[0, 900, "", "a"], [0, 900, "2", "b"]]],
    ["a missing, zero or non-numeric end is the start",
      [seg(7000, undefined, "a", "1"), seg(17000, 0, "b", "2"), seg(27000, "late", "c", "3")],
      [[7000, 7000, "1", "a"], [17000, 17000, "2", "b"], [27000, 27000, "3", "c"]]],
    ["a negative gap joins and keeps the larger end", [seg(0, 5000, "a", "1"), seg(1000, 2000, "b", "1")],
      [[0, 5000, "1", "a b"]]],
    ["speakers differing by case stay apart", [seg(0, 1000, "a", "mic"), seg(1000, 2000, "b", "Mic")],
      [[0, 1000, "mic", "a"], [1000, 2000, "Mic", "b"]]],
  ])("%s", (_, segments, expected) => {
    expect(merged(segments)).toEqual(expected);
  });

  test.each([[undefined], [null], [{ 0: seg(0, 1, "a") }], ["text"], [7]])("%j gives no entries", (value) => {
    expect(mergeSegments(value)).toEqual([]);
  });
});

describe("joinSegmentText", () => {
  test.each([
    ["  two\t\twords ", " and\n more ", "two words and more"],
    ["recog---", "nition", "recognition"],
    ["recog- ", "  nition", "recognition"],
    ["well -", "then", "well then"],
  ])("%j + %j", (a, b, joined) => {
    expect(joinSegmentText(a, b)).toBe(joined);
  });
});

describe("speakerCaption", () => {
  test.each([
    ["", en, null],
    ["mic", en, "This computer"],
    ["system", en, "Call / playback"],
    ["2", en, "Speaker 2"],
    ["10", en, "Speaker 10"],
    ["mic", es, "Este equipo"],
    ["system", es, "Llamada / reproducción"],
    ["2", es, "Hablante 2"],
  ])("%j", (speaker, t, caption) => {
    expect(speakerCaption(speaker, t)).toBe(caption);
  });

  test("a caption shows only where the speaker differs from the entry before", () => {
    const entries = mergeSegments([
      seg(0, 1000, "a", "mic"), seg(5000, 6000, "b", "mic"), seg(6000, 7000, "c", ""), seg(7000, 8000, "d", "mic"),
      seg(8000, 9000, "e", "2"),
    ]);
    expect(transcriptRows(entries, en).map((r) => r.caption)).toEqual(["This computer", null, null, "This computer", "Speaker 2"]);
  });
});

test.each([
  ["the merged texts with a blank line", { segments: [seg(0, 1, "a", "1"), seg(9000, 9001, "b", "1")], transcript: "x" }, "a\n\nb"],
  ["else the stored transcript", { segments: [], transcript: "just text" }, "just text"],
  ["a numeric transcript as its text", { segments: "no", transcript: 12 }, "12"],
  ["nothing at all", {}, ""],
])("transcript for copying: %s", (_, meeting, text) => {
  expect(transcriptForCopy(mergeSegments(meeting.segments), meeting)).toBe(text);
});

describe("the notes shown", () => {
  const start = (meeting) => meetingReducer(initialMeetingState("m"), { type: "loaded", meeting: { id: "m", ...meeting } });
  const token = (s, tokenText, meetingId = "m") => meetingReducer(s, { type: "summary-token", payload: { meetingId, token: tokenText, done: false } });
  const shown = (s) => notesShown(s.streamedNotes, s.meeting);

  test("streamed pieces show before the notes are stored; the empty final piece and other meetings change nothing", () => {
    let s = start({ status: "summarizing", summaryMd: "" });
    s = token(token(s, "Key"), " points");
    s = token(token(s, ""), "other", "n");
    expect(shown(s)).toBe("Key points");
  });

  test.each(["ready", "error"])("the stored notes show once an update brings %s", (status) => {
    let s = token(start({ status: "summarizing", summaryMd: "" }), " points");
    expect(shown(s)).toBe(" points");
    s = meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status, summaryMd: status === "ready" ? "Key points" : "" } });
    expect(shown(s)).toBe(status === "ready" ? "Key points" : "");
  });

  test("and once a command's answer brings it", () => {
    let s = token(start({ status: "summarizing", summaryMd: "" }), " points");
    s = meetingReducer(s, { type: "sent", clear: [] });
    s = meetingReducer(s, { type: "answered", meeting: { id: "m", status: "ready", summaryMd: "Key points" } });
    expect(shown(s)).toBe("Key points");
  });

  test("a transcribed update keeps what streams", () => {
    let s = token(start({ status: "summarizing", summaryMd: "" }), "Key");
    s = meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status: "summarizing", summaryMd: "" } });
    expect(shown(s)).toBe("Key");
  });
});

describe("the error box", () => {
  const base = (meeting, fields = {}) => ({ ...initialMeetingState("m"), loading: false, meeting: { id: "m", ...meeting }, ...fields });

  test.each([
    ["a command's failure", base({ status: "ready" }, { meetingError: "No model." }), "No model."],
    ["before a stored failure", base({ status: "error", error: "Stored." }, { meetingError: "Newer." }), "Newer."],
    ["a stored failure of an error meeting", base({ status: "error", error: "Whisper failed." }), "Whisper failed."],
    ["hidden while a command is out", base({ status: "error", error: "Whisper failed." }, { pending: 1 }), ""],
    ["not for another status", base({ status: "transcribed", error: "Old." }), ""],
    ["nothing for an error without text", base({ status: "error", error: "" }), ""],
    ["a wrongly typed error", base({ status: "error", error: { a: 1 } }), ""],
  ])("%s", (_, state, text) => {
    expect(errorShown(state)).toBe(text);
  });

  test.each([
    ["notes_off", en, "Notes are off. This meeting keeps the transcript only."],
    ["notes_off", es, "Las notas están apagadas. Esta reunión se queda en la transcripción."],
    ["Notes are off", en, "Notes are off"],
  ])("%j shows as %j", (text, t, shown) => {
    expect(errorDisplay(text, t)).toBe(shown);
  });

  test.each([
    [{ transcript: "", summaryMd: "" }, "process"],
    [{ transcript: "t", summaryMd: "" }, "notes"],
    [{ transcript: "t", summaryMd: "n" }, null],
    [{ transcript: 0 }, "notes"],
    [{}, "process"],
  ])("retry for %j: %s", (meeting, kind) => {
    expect(retryKind(meeting)).toBe(kind);
  });

  test("an update clears it unless the meeting failed; summary-status clears it", () => {
    const s = base({ status: "transcribing" }, { meetingError: "x" });
    expect(meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status: "error" } }).meetingError).toBe("x");
    expect(meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status: "ready" } }).meetingError).toBe("");
    expect(meetingReducer(s, { type: "meeting-updated", payload: { id: "n", status: "ready" } }).meetingError).toBe("x");
    expect(meetingReducer(s, { type: "summary-status", payload: { meetingId: "m", message: "" } }).meetingError).toBe("");
  });
});

test.each([
  ["recorded", "", true],
  ["transcribing", "t", true],
  ["summarizing", "t", true],
  ["error", "", true],
  ["error", "t", false],
  ["transcribed", "", false],
  ["ready", "t", false],
])("opening a %s meeting with transcript %j processes it at once: %s", (status, transcript, yes) => {
  expect(needsProcessing({ status, transcript })).toBe(yes);
});

test.each([
  [{ status: "transcribed", transcript: "t", summaryMd: "" }, true],
  [{ status: "transcribed", transcript: "", summaryMd: "" }, false],
  [{ status: "ready", transcript: "t", summaryMd: "n" }, false],
  [{ status: "error", transcript: "t", summaryMd: "" }, false],
])("with notes on, %j wants notes: %s", (meeting, yes) => {
  expect(wantsNotes(meeting)).toBe(yes);
});

describe("progressPanel", () => {
  test.each([
    [{ status: "transcribed" }, 0, false, null],
    [{ status: "transcribing" }, 0, false, { key: "transcribing", pct: 0, width: "40%", pulsing: true }],
    [{ status: "transcribing" }, 37, false, { key: "transcribing", pct: 37, width: "37%", pulsing: false }],
    [{ status: "transcribing" }, 37, true, { key: "diarizing", pct: 37, width: "37%", pulsing: false }],
    [{ status: "transcribing" }, 0, true, { key: "diarizing", pct: 0, width: "40%", pulsing: true }],
    [{ status: "transcribed" }, 100, true, { key: "diarizing", pct: 0, width: "40%", pulsing: true }],
    [{ status: "summarizing" }, 0, false, { key: "summarizing", pct: 0, width: "70%", pulsing: true }],
    [{ status: "summarizing" }, 0, true, { key: "diarizing", pct: 0, width: "70%", pulsing: true }],
  ])("%j at %d, separating %s", (meeting, pct, separating, panel) => {
    expect(progressPanel(meeting, pct, separating)).toEqual(panel);
  });
});

describe("events", () => {
  const s0 = { ...initialMeetingState("m"), loading: false, meeting: { id: "m", status: "transcribing" } };
  test.each([
    [{ type: "transcribe-progress", payload: { meetingId: "m", pct: 37 } }, { transcribePct: 37 }],
    [{ type: "transcribe-progress", payload: { meetingId: "n", pct: 37 } }, {}],
    [{ type: "diarize-progress", payload: { meetingId: "m", done: false } }, { separatingSpeakers: true }],
    [{ type: "meeting-updated", payload: { id: "n", status: "ready" } }, {}],
    [{ type: "meeting-updated", payload: null }, {}],
    [{ type: "summary-token", payload: { meetingId: "m", token: 5 } }, {}],
  ])("%j", (action, changed) => {
    expect(meetingReducer(s0, action)).toEqual({ ...s0, ...changed });
  });

  test("separation ends with a transcribed or ready update", () => {
    const s = meetingReducer(s0, { type: "diarize-progress", payload: { meetingId: "m", done: false } });
    for (const status of ["transcribed", "ready"]) {
      expect(meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status } }).separatingSpeakers).toBe(false);
    }
    expect(meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status: "summarizing" } }).separatingSpeakers).toBe(true);
  });

  test("a command's answer that an update overtook keeps the update", () => {
    let s = meetingReducer(s0, { type: "sent", clear: ["transcribePct"] });
    s = meetingReducer(s, { type: "meeting-updated", payload: { id: "m", status: "transcribed" } });
    s = meetingReducer(s, { type: "answered", meeting: null });
    expect(s.meeting.status).toBe("transcribed");
    expect(s.pending).toBe(0);
  });
});
