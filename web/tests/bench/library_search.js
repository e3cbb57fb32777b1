// The Library's search at the size of years of long meetings: the time from a keystroke in the
// search field to the painted list, over 300 one-hour meetings of about 8,000 words each (the
// program answers every matching meeting whole, transcript and segments included: some 36 MB when
// all of them match). A benchmark for a person to run against the real back end behind the
// loopback front, in Debian's headless Chromium (see chromium_pipe.js); not a test.
//   cmake --build build --target page_bench        QV_BENCH_REPEATS=<n> (default 5)
// Each case starts from a settled list, presses one key and stops the clock once the list the
// program answered for the new text is on screen and a frame has been painted. Per case it prints
// the whole time and its parts, min–max (median) in ms:
//   answer  keystroke to the answer's text read in the page (request, search, transfer)
//   parse   reading the answer's JSON text
//   page    from the parsed answer to the painted list: the page's own work, of which
//   render  is the part up to the list in the document
// and the script heap the page holds once the list has settled (after a full collection).
import { join } from "node:path";
import { makeHome, programFolder, removeHome, startProgram } from "../page/harness.js";
import { seedMeetings } from "../page/main_frame.js";
import { launch } from "./chromium_pipe.js";

const MEETINGS = 300;
const WORDS_PER_MEETING = 8_000;
const HOUR_MS = 3_600_000;
const REPEATS = Number(process.env.QV_BENCH_REPEATS ?? 5);

// Deterministic text: the same library on every run and machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const VOCABULARY = (
  "the to and we that a of it you is so in this for on be have just think like yeah know can do what " +
  "but not are with if they was about going at right there one get all okay maybe also need then would " +
  "more some next week because here from time go make people really see how them our when want thing " +
  "team will out up now could should work first other new good look little bit back still last way sure " +
  "point question said take things probably lot kind done something already into well over where why who " +
  "much only two three day today tomorrow call update plan review project customer product release " +
  "feature design data report numbers budget cost price sales marketing support issue bug fix test version " +
  "server users account email document draft schedule deadline timeline quarter month year goal priority " +
  "risk decision agree follow action item owner status progress blocked help everyone share screen slides"
).split(" ");

// Meeting i: "meeting" and "sprint" in every one; "sprints" in every tenth, "kestor" in the
// tenth after the third. Speakers 1 to 4, about 350 ms a word, notes in every other one.
function generateMeeting(i, now) {
  const next = random(i * 7919 + 1);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const segments = [];
  let words = 0;
  let ms = 0;
  while (words < WORDS_PER_MEETING) {
    const n = 8 + Math.floor(next() * 17);
    const text = Array.from({ length: n }, () => pick(VOCABULARY));
    if (segments.length === 0) text.push("meeting", "sprint", ...(i % 10 === 0 ? ["sprints"] : []), ...(i % 10 === 3 ? ["kestor"] : []));
    const sentence = text.join(" ");
    segments.push({
      startMs: ms,
      endMs: ms + 350 * text.length,
      text: sentence[0].toUpperCase() + sentence.slice(1) + ".",
      speaker: String(1 + Math.floor(next() * 4)),
    });
    ms += 350 * text.length;
    words += text.length;
  }
  return {
    createdMs: now - i * 3 * 86_400_000,
    durationMs: HOUR_MS,
    status: "ready",
    language: "en",
    transcript: segments.map((s) => s.text).join(" "),
    segments,
    summaryMd: i % 2 === 0 ? `## Summary\n\nThe team met about the sprint.\n\n## Action items\n\n- ${pick(VOCABULARY)}\n` : "",
  };
}

// Installed in the page: times the big JSON texts the page reads, and one keystroke's road to the
// painted list of `count` meetings beginning with `first`.
function instrument() {
  const parse = JSON.parse;
  window.__parses = [];
  JSON.parse = function timedParse(text, reviver) {
    if (typeof text !== "string" || text.length < 100_000) return parse.call(JSON, text, reviver);
    const start = performance.now();
    const value = parse.call(JSON, text, reviver);
    window.__parses.push({ start, end: performance.now(), bytes: text.length });
    return value;
  };
  // Armed before the key is pressed, read after: the key may reach the page before a script that
  // was sent ahead of it.
  window.__arm = (count, first) => {
    window.__measured = new Promise((resolve) => {
      const input = document.querySelector('input[type="search"]');
      let pressed = null;
      window.__parses = [];
      input.addEventListener("keydown", (e) => (pressed = e.timeStamp), { once: true, capture: true });
      const shown = () => {
        const items = document.querySelectorAll("li[data-meeting]");
        return items.length === count && items[0].dataset.meeting === first;
      };
      const observer = new MutationObserver(() => {
        if (pressed === null || !shown()) return;
        observer.disconnect();
        const mutated = performance.now();
        // After the next frame's paint: a task queued from inside the frame runs once it is done.
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve({ pressed, mutated, painted: performance.now(), parses: window.__parses });
          channel.port2.postMessage(null);
        });
      });
      observer.observe(document.querySelector("main"), { childList: true, subtree: true });
    });
  };
}

// Each case: the text the field holds first, the key pressed, and the text it then holds.
const CASES = [
  ["nothing to all 300", "meetin", "g", "meeting"],
  ["all 300 to 30", "sprint", "s", "sprints"],
  ["nothing to 30", "kesto", "r", "kestor"],
];

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `${at(0).toFixed(0)}–${at(1).toFixed(0)} (median ${at(0.5).toFixed(0)})`;
};

const now = Date.now();
const { home, dataDir } = makeHome({ prepared: true, settings: { summaries: false } });
let front;
let browser;
try {
  const started = Date.now();
  seedMeetings(dataDir, Array.from({ length: MEETINGS }, (_, i) => generateMeeting(i, now)));
  console.log(`${MEETINGS} meetings of ${WORDS_PER_MEETING} words seeded in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  front = await startProgram({ home, program: join(programFolder(home), "quenlivar_loopback_front") });
  browser = await launch(["--js-flags=--expose-gc", "--enable-precise-memory-info"]);
  const tab = await browser.openTab(front.url, 'localStorage.setItem("quenlivar-tour", "done")');
  await tab.until('document.querySelector("nav") !== null');
  await tab.evaluate('[...document.querySelectorAll("nav button")].find((b) => b.textContent === "Library").click()');
  await tab.until('document.querySelectorAll("li[data-meeting]").length > 0');
  await tab.evaluate(`(${instrument})()`);
  const ask = (query) => `window.__QUENLIVAR__.invoke("list_meetings", { query: ${JSON.stringify(query)} })`;
  const shown = (n) => `document.querySelectorAll("li[data-meeting]").length === ${n}`;

  console.log(`${REPEATS} presses a case; times in ms, min–max (median)`);
  for (const [name, before, key, after] of CASES) {
    const expected = await tab.evaluate(`${ask(after)}.then((l) => ({ count: l.length, first: l[0]?.id, bytes: JSON.stringify(l).length }))`);
    const settled = await tab.evaluate(`${ask(before)}.then((l) => l.length)`);
    const runs = [];
    for (let r = 0; r < REPEATS; r++) {
      // A settled start: the field holds `before`, and the program's answer for it is shown.
      await tab.evaluate('(() => { const f = document.querySelector(\'input[type="search"]\'); f.focus(); f.select(); })()');
      await tab.type(before);
      await tab.until(shown(settled));
      await new Promise((r) => setTimeout(r, 300));
      await tab.evaluate(`window.__arm(${expected.count}, ${JSON.stringify(expected.first)})`);
      await tab.press(key);
      const { pressed, mutated, painted, parses } = await tab.evaluate(
        'Promise.race([window.__measured, new Promise((_, no) => setTimeout(() => no(new Error("no list painted in 120 s")), 120_000))])',
      );
      if (process.env.QV_BENCH_VERBOSE) console.log(`  ${name} #${r + 1}: ${(painted - pressed).toFixed(0)} ms`);
      const answer = parses.at(-1);
      runs.push({
        total: painted - pressed, answer: answer.start - pressed, parse: answer.end - answer.start,
        page: painted - answer.end, render: mutated - answer.end,
      });
    }
    const heap = await tab.evaluate("(gc(), performance.memory.usedJSHeapSize)");
    const part = (key) => stats(runs.map((r) => r[key]));
    console.log(
      `${name} (${expected.count} meetings, ${(expected.bytes / 1e6).toFixed(1)} MB): total ${part("total")}\n` +
        `    answer ${part("answer")}, parse ${part("parse")}, page ${part("page")}, render ${part("render")}; ` +
        `heap held ${(heap / 1e6).toFixed(1)} MB`,
    );
  }
} finally {
  await browser?.close();
  await front?.stop();
  removeHome(home);
}
