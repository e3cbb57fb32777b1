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

// The extensions the import dialog offers, in its order.
export const IMPORT_EXTENSIONS = ["wav", "mp3", "m4a", "aac", "ogg", "flac", "webm", "mp4", "mpeg", "opus"];

// The path the import dialog chose: a text, the first of a list; null for a cancelled dialog or
// an empty list.
export function chosenPath(answer) {
  if (Array.isArray(answer)) return answer.length > 0 ? answer[0] : null;
  return typeof answer === "string" ? answer : null;
}
