// The Library's search at the size of years of long meetings: the time from a keystroke in the
// search field to the painted list, over 300 one-hour meetings of about 8,000 words each (the
// program answers every matching meeting whole, transcript and segments included: some 36 MB when
// all of them match). A benchmark for a person to run, not a test; one command measures both sides
// on one library, one after the other:
//   chromium  the page in Debian's headless Chromium behind the loopback front (chromium_search.js)
//   window    the real window under a private Xvfb, real key presses (window_search.js)
//   cmake --build build --target page_bench        QV_BENCH_REPEATS=<n> (default 5)
//   QV_BENCH_SIDES=chromium or window measures one side only; QV_BENCH_VERBOSE=1 prints every run.
// Each case starts from a settled list, presses one key and stops the clock once the list the
// program answered for the new text is on screen and a frame has been painted. Per case it prints
// the whole time and its parts, min–max (median) in ms:
//   answer  keystroke to the answer's text read in the page (request, search, transfer)
//   parse   reading the answer's JSON text
//   page    from the parsed answer to the painted list: the page's own work, of which
//   render  is the part up to the list in the document
// In the window a key's time runs from the moment the X server has the press (X press to keydown
// shows how long the key took to reach the page). Then typing "the team" at 120 ms a key into an
// empty field: the final list's time from the first key and from the last, and the worst delay of
// a character's echo. Then memory: the script heap in Chromium; the window's and its web process's
// resident size with the list open, at its peak during one 300-meeting search and while typing,
// and at rest. Every run notes the machine's load; each case ends with the load at its end.
import { makeHome, removeHome } from "../page/harness.js";
import { seedMeetings } from "../page/main_frame.js";
import { benchChromium } from "./chromium_search.js";
import { MEETINGS, TYPED, TYPING_GAP_MS, WORDS_PER_MEETING, formatStats, generateMeeting, machineLoad, stats } from "./library_cases.js";
import { benchWindow } from "./window_search.js";

const REPEATS = Number(process.env.QV_BENCH_REPEATS ?? 5);
const SIDES = (process.env.QV_BENCH_SIDES ?? "chromium,window").split(",");
const VERBOSE = Boolean(process.env.QV_BENCH_VERBOSE);

const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;
const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;
const part = (runs, key) => (runs.every((r) => key in r) ? formatStats(stats(runs.map((r) => r[key]))) : "–");

function printCases(side, result, base) {
  for (const c of result.cases) {
    const total = stats(c.runs.map((r) => r.total));
    const other = base?.cases.find((b) => b.name === c.name);
    const ratio = other ? `, ${(total.median / stats(other.runs.map((r) => r.total)).median).toFixed(2)}x chromium's median` : "";
    console.log(
      `${side.padEnd(8)} ${c.name} (${c.count} meetings, ${mb(c.bytes ?? other?.bytes ?? 0)}): total ${formatStats(total)}${ratio}\n` +
        `         answer ${part(c.runs, "answer")}, parse ${part(c.runs, "parse")}, page ${part(c.runs, "page")}` +
        ` (render ${part(c.runs, "render")})` +
        (c.runs[0].keydown !== undefined ? `, X press to keydown ${part(c.runs, "keydown")}` : "") +
        (c.heap !== undefined ? `; heap held ${mb(c.heap)}` : "") +
        `\n         ${c.runs.at(-1).load}`,
    );
  }
}

function printTyping(side, result) {
  const { runs, count } = result.typing;
  const afterLast = stats(runs.map((r) => r.afterLast));
  const search = result.cases.find((c) => c.count === MEETINGS);
  const one = search ? stats(search.runs.map((r) => r.total)).median : NaN;
  console.log(
    `${side.padEnd(8)} typing "${TYPED}" (${count} meetings, a key every ${TYPING_GAP_MS} ms): final list ` +
      `${formatStats(stats(runs.map((r) => r.final)))} after the first key, ${formatStats(afterLast)} after the last` +
      ` (${(afterLast.median / one).toFixed(2)}x one ${MEETINGS}-meeting search);\n         worst echo of a character` +
      ` ${formatStats(stats(runs.map((r) => r.echo)))}, searches sent ${formatStats(stats(runs.map((r) => r.requests)))}` +
      (runs.some((r) => r.estimated) ? " (final list estimated: answers not seen arriving)" : "") +
      `\n         ${runs.at(-1).load}`,
  );
}

function printMemory(result) {
  const { opened, peaks, rest } = result.memory;
  const answer = result.cases.find((c) => c.count === MEETINGS)?.bytes ?? NaN;
  const peak = (bytes) => `${mib(bytes)} (${(bytes / answer).toFixed(1)}x)`;
  console.log(
    `window   memory, against the ${mb(answer)} answer of all ${MEETINGS}: peak during one search / while typing, and at rest 10 s after\n` +
      `         web process ${mib(opened.web.rss)} with the list open, peak ${peak(peaks.search.web)} / ${peak(peaks.typing.web)}, ${mib(rest.web.rss)} at rest\n` +
      `         window process ${mib(opened.window.rss)} with the list open, peak ${peak(peaks.search.window)} / ${peak(peaks.typing.window)}, ${mib(rest.window.rss)} at rest`,
  );
}

const now = Date.now();
const { home, dataDir } = makeHome({ prepared: true, settings: { summaries: false } });
try {
  const started = Date.now();
  seedMeetings(dataDir, Array.from({ length: MEETINGS }, (_, i) => generateMeeting(i, now)));
  console.log(`${MEETINGS} meetings of ${WORDS_PER_MEETING} words seeded in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  console.log(`${REPEATS} runs a case; times in ms, min–max (median); ${await machineLoad()}`);
  const chromium = SIDES.includes("chromium") ? await benchChromium({ home, repeats: REPEATS, verbose: VERBOSE }) : null;
  const window = SIDES.includes("window") ? await benchWindow({ home, repeats: REPEATS, verbose: VERBOSE }) : null;
  if (chromium) printCases("chromium", chromium);
  if (window) printCases("window", window, chromium);
  if (chromium) printTyping("chromium", chromium);
  if (window) printTyping("window", window);
  if (window) printMemory(window);
} finally {
  removeHome(home);
}
