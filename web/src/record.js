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

// The frame's recording at rest: nothing records, both sources on, no warning and no error. `path`
// names the file of a running recording; `ownStop` is set while this page's own stop is out;
// `failed`, once the recorder said the running recording failed (it writes no more).
export const AT_REST = {
  phase: "idle", startedAt: null, micOn: true, systemOn: true, warning: "", error: "", failed: false, path: null,
  ownStop: false,
};

// What a recording that is over leaves: nothing records; the switches stay as they were.
export const ENDED = { phase: "idle", startedAt: null, path: null, ownStop: false, failed: false };

// Whether a recording runs in `phase`: recording, or its stop under way.
export const running = (phase) => phase === "recording" || phase === "stopping";

const listOf = (value) => (Array.isArray(value) ? value : []);

const switchesOf = (sources) => {
  const list = listOf(sources);
  return { micOn: list.includes("mic"), systemOn: list.includes("system") };
};

// The recording that boot_plan answered (null: none) as the frame holds it: the page shown again
// while a recording runs opens on it, its clock counting from when it began, with its sources, the
// last warning (a source it lost, else one it could not open at its start: those come before any
// loss), the error that ended its writing, and Stop, or the stop under way.
export function shownRecording(recording) {
  if (!recording || typeof recording !== "object" || !Number.isFinite(recording.startedMs)) return AT_REST;
  const lost = listOf(recording.lost);
  const warnings = listOf(recording.warnings);
  const warning = lost.length > 0 ? lost[lost.length - 1]?.message : warnings[warnings.length - 1];
  const error = typeof recording.error === "string" ? recording.error : "";
  return {
    ...switchesOf(recording.sources),
    phase: recording.stopping === true ? "stopping" : "recording",
    startedAt: recording.startedMs,
    warning: String(warning ?? ""),
    error,
    failed: error !== "",
    path: typeof recording.path === "string" ? recording.path : null,
    ownStop: false,
  };
}

const TOLD = new Set(["started", "warning", "source_lost", "error"]);

// Whether followRecorder has anything to do with the message: the frame keeps no other.
export const followed = ({ name, payload }) =>
  name === "meeting-updated" || (name === "recorder-event" && TOLD.has(payload?.event));

// What the program tells of a recording, whichever view is shown, received at `now` (ms):
// `started`, a recording begun (one another page started before its process ended is shown from
// then on, with the sources the recorder opened and the warnings told just before it; this page's
// own start shows it at once); `warning` and `source_lost`, the warning line; `error`, the error
// line, and a recording that runs has failed; `meeting-updated` of the shown recording's file while
// this page has no stop out, a stop another page sent has ended in that meeting, reported as
// `saved`. Telling the frame twice of the same change changes nothing more, so the events that came
// before boot_plan's answer can be applied again after it.
export function followRecorder(state, { name, payload }, now) {
  if (name === "recorder-event") {
    const message = () => String(payload.message ?? "");
    switch (payload?.event) {
      case "started": {
        const path = typeof payload.out_path === "string" ? payload.out_path : null;
        if (state.phase === "idle") {
          const begun = { ...switchesOf(payload.sources), phase: "recording", startedAt: now, path };
          return { state: { ...AT_REST, warning: state.warning, ...begun } };
        }
        if (state.phase === "arming") return { state: { ...state, phase: "recording", startedAt: now, path } };
        return { state };
      }
      case "warning":
      case "source_lost":
        return { state: { ...state, warning: message() } };
      case "error":
        return { state: { ...state, error: message(), failed: state.failed || running(state.phase) } };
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
