// The Record view's rules: the clock text, the level meter and the sources sent to the recorder.

const pad2 = (n) => String(n).padStart(2, "0");

// Elapsed milliseconds as "mm:ss", or "h:mm:ss" from one hour on. Whole seconds, rounded down, so
// the clock never shows a second that has not fully passed.
export function formatClock(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(s / 3600);
  const clock = `${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
  return h > 0 ? `${h}:${clock}` : clock;
}

// The meter's level from a "level" event: four times the loudness, at most full scale.
export const levelFromRms = (rms) => Math.min(1, Number(rms) * 4 || 0);

export const METER_BARS = 24;

// The meter's bars, quietest first: each with its height in pixels and whether it is lit. Only a
// running recording lights any.
export function meterBars(level, recording) {
  const shown = recording ? level : 0;
  return Array.from({ length: METER_BARS }, (_, i) => ({
    height: 8 + (i / METER_BARS) * 28,
    lit: shown > i / METER_BARS,
  }));
}

// The sources a recording starts with: the microphone first, as the recorder expects them.
export function recordSources(micOn, systemOn) {
  return [...(micOn ? ["mic"] : []), ...(systemOn ? ["system"] : [])];
}

// A switch moved to `on`: refused (the switches stay as they are) when it would leave no source.
export function switchSource(switches, source, on) {
  const other = source === "mic" ? switches.systemOn : switches.micOn;
  if (!on && !other) return { refused: true, switches };
  return { refused: false, switches: { ...switches, [source === "mic" ? "micOn" : "systemOn"]: on } };
}

// The recorder's answer when it holds no recording: the one it lost ended without a meeting.
export const NOTHING_RECORDING = "Nothing is recording.";

// What the frame holds of no recording: nothing records, no warning and no error. `path` names the
// file of a running recording; `ownStop` is set while this page's own stop is out; `capturing`,
// the recording's sources not lost yet; `captureEndedAt`, when it stopped capturing (its last
// source lost, or the recorder said its writing failed), else null; `startWarning`, the warning of
// a start under way, which its `started` shows.
export const ENDED = {
  phase: "idle", startedAt: null, warning: "", error: "", path: null, ownStop: false, capturing: [],
  captureEndedAt: null, startWarning: "",
};

// The frame's recording at rest: ENDED with both sources on. A recording that is over leaves
// ENDED: its news goes with it, and the switches stay as they were.
export const AT_REST = { ...ENDED, micOn: true, systemOn: true };

// Whether a recording runs in `phase`: recording, or its stop under way.
export const running = (phase) => phase === "recording" || phase === "stopping";

// Whether the recording shown still captures sound: it runs, and has neither lost every source
// nor failed to write.
export const capturing = (state) => state.phase === "recording" && state.captureEndedAt === null;

const listOf = (value) => (Array.isArray(value) ? value : []);

const switchesOf = (sources) => {
  const list = listOf(sources);
  return { micOn: list.includes("mic"), systemOn: list.includes("system") };
};

// `sources` without one `source`: the recorder tells each source's loss once.
const withoutOne = (sources, source) => {
  const at = sources.indexOf(source);
  return at < 0 ? sources : [...sources.slice(0, at), ...sources.slice(at + 1)];
};

// The recording that boot_plan answered (null: none) as the frame holds it: the page shown again
// while a recording runs opens on it, its clock counting from when it began (or standing at when it
// stopped capturing), with its sources, the last warning (a source it lost, else one it could not
// open at its start: those come before any loss), the error that ended its writing, and Stop, or
// the stop under way.
export function shownRecording(recording) {
  if (!recording || typeof recording !== "object" || !Number.isFinite(recording.startedMs)) return AT_REST;
  const lost = listOf(recording.lost);
  const warnings = listOf(recording.warnings);
  const warning = lost.length > 0 ? lost[lost.length - 1]?.message : warnings[warnings.length - 1];
  return {
    ...AT_REST,
    ...switchesOf(recording.sources),
    phase: recording.stopping === true ? "stopping" : "recording",
    startedAt: recording.startedMs,
    warning: String(warning ?? ""),
    error: typeof recording.error === "string" ? recording.error : "",
    path: typeof recording.path === "string" ? recording.path : null,
    capturing: lost.reduce((left, l) => withoutOne(left, l?.source), listOf(recording.sources)),
    captureEndedAt: Number.isFinite(recording.captureEndedMs) ? recording.captureEndedMs : null,
  };
}

const TOLD = new Set(["started", "warning", "source_lost", "error"]);

// Whether followRecorder has anything to do with the message: the frame keeps no other.
export const followed = ({ name, payload }) =>
  name === "meeting-updated" || (name === "recorder-event" && TOLD.has(payload?.event));

// What the program tells of a recording, whichever view is shown, received at `now` (ms):
// `warning`, a start's (they come just before its `started`); `started`, a recording begun, shown
// with its start's warning and nothing older (one another page started is shown from then on, with
// the sources the recorder opened; this page's own start shows it at once; one that replaces the
// recording shown is a new one); `source_lost`, the warning line, and the loss of the last source
// ends the capture; `error`, while a recording runs, its error line and the end of its capture,
// and otherwise a start's failure, which that start's page shows from its answer; `meeting-updated`
// of the shown recording's file while this page has no stop out, a stop another page sent has
// ended in that meeting, reported as `saved`. Telling the frame twice of the same change changes
// nothing more, so the events that came before boot_plan's answer can be applied again over it.
export function followRecorder(state, { name, payload }, now) {
  if (name === "recorder-event") {
    const message = () => String(payload.message ?? "");
    switch (payload?.event) {
      case "started": {
        const path = typeof payload.out_path === "string" ? payload.out_path : null;
        const begun = {
          phase: "recording", startedAt: now, path, capturing: listOf(payload.sources), warning: state.startWarning,
          startWarning: "",
        };
        if (state.phase === "arming") return { state: { ...state, ...begun } };
        const another = state.phase === "recording" && state.path !== null && path !== state.path;
        if (state.phase === "idle" || another) {
          return { state: { ...AT_REST, ...switchesOf(payload.sources), ...begun } };
        }
        return { state: { ...state, startWarning: "" } };
      }
      case "warning":
        return { state: { ...state, startWarning: message() } };
      case "source_lost": {
        if (!running(state.phase)) return { state };
        const left = withoutOne(state.capturing, payload.source);
        const ended = state.capturing.length > 0 && left.length === 0 ? now : null;
        return { state: { ...state, warning: message(), capturing: left, captureEndedAt: state.captureEndedAt ?? ended } };
      }
      case "error":
        if (!running(state.phase)) return { state: { ...state, startWarning: "" } };
        return { state: { ...state, error: message(), captureEndedAt: state.captureEndedAt ?? now } };
      default:
        return { state };
    }
  }
  if (name === "meeting-updated" && running(state.phase) && !state.ownStop && state.path !== null &&
      payload?.wavPath === state.path) {
    return { state: AT_REST, saved: payload.id };
  }
  return { state };
}

// Of the events heard before boot_plan's answer, those to apply again over it: from the last
// `started` on, with the warnings of its start just before it. What came before them belongs to an
// earlier recording, or is in the answer.
export function replayed(heard, messageOf = (m) => m) {
  const tag = (m) => {
    const { name, payload } = messageOf(m);
    return name === "recorder-event" ? payload?.event : undefined;
  };
  let from = heard.findLastIndex((m) => tag(m) === "started");
  if (from < 0) return heard;
  while (from > 0 && tag(heard[from - 1]) === "warning") from -= 1;
  return heard.slice(from);
}

// A stop that another page sent, shown here because this page was shown again meanwhile: its end
// comes as `meeting-updated`, but a stop that fails (the recorder did not answer, or no meeting
// could be kept) tells nothing. So while it is shown, the page asks boot_plan again every
// STOP_CHECK_MS and follows its `recording`: still stopping, it waits on; none, the recording is
// over (a meeting kept of it came before this answer); one that is not stopping, it records on
// (the stop failed) or another began, and it is shown with its Stop.
export const STOP_CHECK_MS = 1000;

export function afterStopCheck(state, recording) {
  if (state.phase !== "stopping" || state.ownStop) return state;
  if (!recording || typeof recording !== "object") return AT_REST;
  if (recording.stopping === true && recording.path === state.path) return state;
  return shownRecording(recording);
}

// The extensions the import dialog offers, in its order.
export const IMPORT_EXTENSIONS = ["wav", "mp3", "m4a", "aac", "ogg", "flac", "webm", "mp4", "mpeg", "opus"];

// The path the import dialog chose: a text, the first of a list; null for a cancelled dialog or
// an empty list.
export function chosenPath(answer) {
  if (Array.isArray(answer)) return answer.length > 0 ? answer[0] : null;
  return typeof answer === "string" ? answer : null;
}
