// The Boot screen's rules, kept free of the view so they can be checked on their own.

export const MAX_LOG_LINES = 8;
// The progress before the first event: checking, no percentage.
export const INITIAL_PROGRESS = { phase: "engine", percent: -1, detail: "check" };

const withPercent = (text, percent) => (percent >= 0 ? `${text} ${percent}%` : text);

// The line that tells where a preparation run stands; the first matching rule wins.
export function bootLine({ phase, percent, detail: given }, t) {
  const detail = typeof given === "string" ? given : "";
  if (phase === "notes" && detail.startsWith("have:")) {
    const name = detail.slice("have:".length);
    return name ? `${t("bootModelHave")} ${name}` : t("bootModelHave");
  }
  if (phase === "notes") return withPercent(detail ? `${t("bootModel")} ${detail}` : t("bootModel"), percent);
  if (phase === "whisper") return withPercent(t("bootWhisper"), percent);
  if (phase === "ready") return t("bootReady");
  if (detail === "extract") return t("bootExtract");
  if (detail === "start") return t("bootEngineStart");
  if (phase === "engine" && percent >= 0 && percent <= 99) return `${t("bootEngineDownload")} ${percent}%`;
  if (phase === "engine" && detail.endsWith("MB")) return `${t("bootEngineDownload")} ${detail}`;
  if (phase === "engine" && percent === 100) return t("bootEngineStart");
  return t("bootChecking");
}

// The log after one more event: the phase keeps one line, the newest last, and only the last
// eight lines stay. Each line is stored as "<phase> <text>".
export function addLogLine(lines, phase, text) {
  const kept = lines.filter((line) => !line.startsWith(`${phase} `));
  return [...kept, `${phase} ${text}`].slice(-MAX_LOG_LINES);
}

const OWN_PHASES = ["engine", "notes", "whisper", "ready"];

// A log line as shown: our own phase words are left out, any other phase keeps its word.
export function shownLogLine(line) {
  const space = line.indexOf(" ");
  return OWN_PHASES.includes(line.slice(0, space)) ? line.slice(space + 1) : line;
}

// The width of the bar's fill in percent, or null while it slides (no failure, no percentage).
export function barWidth(percent, failed) {
  if (!failed && percent < 0) return null;
  if (percent < 0) return 0;
  return Math.min(100, Math.max(0, percent));
}

export const TYPEWRITER_WORDS = ["Windows", "Mac", "Linux"];
export const TYPEWRITER_START = { word: 0, shown: 0, deleting: false };

// One step of the typewriter under the logo: how long to wait in `state`, and the state after the
// wait. A whole word holds 1100 ms, then it is deleted at 45 ms a character; 280 ms after the last
// one the next word is typed at 85 ms a character.
export function typewriterStep({ word, shown, deleting }, words = TYPEWRITER_WORDS) {
  const length = words[word].length;
  if (!deleting && shown >= length) return { delay: 1100, next: { word, shown, deleting: true } };
  if (deleting && shown <= 0) return { delay: 280, next: { word: (word + 1) % words.length, shown: 0, deleting: false } };
  if (deleting) return { delay: 45, next: { word, shown: shown - 1, deleting } };
  return { delay: 85, next: { word, shown: shown + 1, deleting } };
}
