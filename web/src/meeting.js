// The Meeting view's rules: the transcript as the reader sees it, the speaker captions, what the
// notes card and the copy buttons hold, and how the program's events and answers change the view.
// Everything here comes from outside (speech turned into text, model output, error texts) and may
// arrive with any shape, so every field is read defensively.
import { fill } from "./texts.js";

// Unicode White_Space, the program's own notion of blank.
const WS = "\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const EDGES = new RegExp(`^[${WS}]+|[${WS}]+$`, "g");
const RUNS = new RegExp(`[${WS}]+`, "g");

export const trimWs = (text) => text.replace(EDGES, "");

// A field as text: strings as they are, finite numbers in decimal, anything else "".
export function asText(value) {
  if (typeof value === "string") return value;
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "";
}

const asNumber = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : NaN;
};

// Two pieces of one speaker's speech as one text. A word that Whisper cut with a hyphen ("recog-",
// "nition") is joined back without a blank.
export function joinSegmentText(a, b) {
  const first = trimWs(a);
  const second = trimWs(b);
  if (first.endsWith("-")) return first.replace(/-+$/, "") + second;
  return `${first} ${second}`.replace(RUNS, " ");
}

// The segments as the reader sees them: pieces of one speaker less than 2.5 s apart (or
// overlapping) become one entry {start, end, speaker, text}.
export function mergeSegments(segments) {
  if (!Array.isArray(segments)) return [];
  const entries = [];
  for (const segment of segments) {
    if (segment === null || typeof segment !== "object") continue;
    const text = trimWs(asText(segment.text));
    if (text === "") continue;
    const start = asNumber(segment.startMs) || 0;
    const end = asNumber(segment.endMs) || start;
    const speaker = asText(segment.speaker);
    const last = entries.at(-1);
    if (last && last.speaker === speaker && start - last.end <= 2500) {
      last.text = joinSegmentText(last.text, text);
      last.end = Math.max(last.end, end);
    } else {
      entries.push({ start, end, speaker, text });
    }
  }
  return entries;
}

// The caption of a speaker, or null for none.
export function speakerCaption(speaker, t) {
  if (speaker === "") return null;
  if (speaker === "system") return t("speakerSystem");
  if (speaker === "mic") return t("speakerMic");
  return fill(t("speakerN"), "n", speaker);
}

// The entries with the caption each shows: only where the speaker changes from the entry before.
export function transcriptRows(entries, t) {
  return entries.map((entry, i) => ({
    ...entry,
    caption: i > 0 && entries[i - 1].speaker === entry.speaker ? null : speakerCaption(entry.speaker, t),
  }));
}

// What "Copy transcript" puts on the clipboard.
export function transcriptForCopy(entries, meeting) {
  return entries.length > 0 ? entries.map((e) => e.text).join("\n\n") : asText(meeting?.transcript);
}

// What the notes card shows: the notes streaming in, else the stored ones.
export const notesShown = (streamedNotes, meeting) => streamedNotes || asText(meeting?.summaryMd);

// The notes run is over once the meeting is "ready" or "error": whatever streamed may be only the
// tail of the run (the view opened part-way) or of a run that failed, so the stored notes show.
const runOver = (meeting) => meeting?.status === "ready" || meeting?.status === "error";

const isEmpty = (value) => asText(value) === "";

// Which run the error box's retry starts: "process" (no transcript yet), "notes" (a transcript
// without notes) or null (nothing missing).
export function retryKind(meeting) {
  if (isEmpty(meeting?.transcript)) return "process";
  return isEmpty(meeting?.summaryMd) ? "notes" : null;
}

// Whether opening the view hands the meeting to processing at once (without looking at the
// settings first).
export const needsProcessing = (meeting) =>
  ["recorded", "transcribing", "summarizing"].includes(meeting?.status) ||
  (meeting?.status === "error" && isEmpty(meeting?.transcript));

// Whether a meeting without notes should get them now, with notes switched on.
export const wantsNotes = (meeting) =>
  !isEmpty(meeting?.transcript) && isEmpty(meeting?.summaryMd) && meeting?.status !== "error";

// The error box's text (before `notes_off` is translated): the failure of a command of this view,
// else the failure that the program stored with the meeting, which is the only way a failed run
// reaches the page. A stored failure stays hidden while a command of this view that may settle
// the meeting is under way: its answer tells whether it still holds.
export function errorShown(state) {
  if (state.meetingError) return state.meetingError;
  if (state.pending > 0 || state.meeting?.status !== "error") return "";
  return asText(state.meeting.error);
}

// The one failure text the page translates: the program's bare "notes_off".
export const errorDisplay = (text, t) => (text === "notes_off" ? t("notes_off") : text);

// The progress panel, or null when nothing runs: the text key, the percent to add (0 for none)
// and the bar. Speakers are separated while the meeting is still transcribing, so that line keeps
// the transcription's percentage too.
export function progressPanel(meeting, transcribePct, separatingSpeakers) {
  const status = meeting?.status;
  if (status !== "transcribing" && status !== "summarizing" && !separatingSpeakers) return null;
  const key = separatingSpeakers ? "diarizing" : status === "summarizing" ? "summarizing" : "transcribing";
  const steady = status === "transcribing" && transcribePct > 0;
  return {
    key,
    pct: steady ? transcribePct : 0,
    width: steady ? `${transcribePct}%` : status === "summarizing" ? "70%" : "40%",
    pulsing: !steady,
  };
}

export const initialMeetingState = (id) => ({
  id,
  meeting: null,
  meetingError: "",
  transcribePct: 0,
  separatingSpeakers: false,
  streamedNotes: "",
  loading: true,
  pending: 0, // commands of this view under way whose answer settles the meeting
});

const withMeeting = (state, meeting) => ({
  ...state,
  meeting,
  streamedNotes: runOver(meeting) ? "" : state.streamedNotes,
});

// The view's state after an event of the program or an answer to one of its commands. Events of
// other meetings change nothing.
export function meetingReducer(state, action) {
  const p = action.payload;
  const forThis = (key) => p !== null && typeof p === "object" && p[key] === state.id;
  switch (action.type) {
    case "meeting-updated": {
      if (!forThis("id")) return state;
      const next = withMeeting(state, p);
      if (p.status !== "error") next.meetingError = "";
      if (p.status === "ready" || p.status === "transcribed") next.separatingSpeakers = false;
      return next;
    }
    case "transcribe-progress":
      return forThis("meetingId") ? { ...state, transcribePct: asNumber(p.pct) || 0 } : state;
    case "diarize-progress":
      return forThis("meetingId") ? { ...state, separatingSpeakers: !p.done } : state;
    case "summary-token":
      return forThis("meetingId") && typeof p.token === "string" && p.token !== ""
        ? { ...state, streamedNotes: state.streamedNotes + p.token }
        : state;
    case "summary-status":
      return forThis("meetingId") ? { ...state, meetingError: "" } : state;
    // The first read; `meeting` is null when a newer update has been applied meanwhile.
    case "loaded": {
      const next = action.meeting ? withMeeting(state, action.meeting) : state;
      return { ...next, streamedNotes: "", meetingError: "", loading: false };
    }
    case "unreadable":
      return { ...state, meetingError: action.error, loading: false };
    // A second read after a failed first one: the meeting shows under the error box.
    case "reread":
      return action.meeting ? withMeeting(state, action.meeting) : state;
    // A command whose answer settles the meeting goes out; `clear` names what it starts afresh.
    case "sent": {
      const next = { ...state, pending: state.pending + 1 };
      for (const field of action.clear ?? []) next[field] = initialMeetingState(state.id)[field];
      return next;
    }
    // Its answer: the meeting (null when a newer update has been applied since it went out), or
    // the failure's text. `clearStreamed` starts the notes afresh once a notes run has answered.
    case "answered": {
      const next = { ...state, pending: Math.max(0, state.pending - 1) };
      if (action.error !== undefined) return { ...next, meetingError: action.error };
      const settled = action.meeting ? withMeeting(next, action.meeting) : next;
      return action.clearStreamed ? { ...settled, streamedNotes: "" } : settled;
    }
    default:
      return state;
  }
}
