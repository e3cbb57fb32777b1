// The Library benchmark's window side: the real `quenlivar` window (GTK + WebKitGTK) under a
// private Xvfb, on the same library, with real key presses through the X server (press_keys) and
// the page watched through the window's test hook. A key's time runs from the moment the X server
// has the press to the frame after the list's commit, in the page's clock mapped onto ours. Memory
// is the window process's and its web process's resident size (/proc), peak and at rest.
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { paths } from "../page/harness.js";
import {
  CASES, TYPED, TYPING_GAP_MS, clockOffset, instrument, machineLoad, setFieldScript,
} from "./library_cases.js";
import { typingRun } from "./chromium_search.js";
import { openWindow, sleep, webProcess } from "./window_program.js";

const TOOLS = process.env.QV_TOOLS_DIR ?? join(paths.binDir, "..", "tests", "tools");

// press_keys on `display`: commands in, one answer line each.
function startKeys(display) {
  const child = spawn(join(TOOLS, "press_keys"), [], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ask = async (command) => {
    child.stdin.write(`${command}\n`);
    const { value, done } = await lines.next();
    if (done) throw new Error(`press_keys ended at: ${command}`);
    return value;
  };
  return {
    focus: (title) => ask(`focus ${title}`),
    now: async () => Number(await ask("now")),
    // The times at which the X server had each press.
    type: async (gapMs, text) => (await ask(`type ${gapMs} ${text}`)).split(" ").map(Number),
    stop: () => child.stdin.end(),
  };
}

// ---- memory, from /proc ----

const memoryOf = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))?.[1] ?? NaN);
  return { rss: kib("VmRSS") * 1024, peak: kib("VmHWM") * 1024 };
};
// Starts the peak anew from the present size.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

// ---- the benchmark ----

// Runs every case `repeats` times on the library in `home` in the real window; per case the runs
// ({total, keydown, answer, parse, page}, ms), then the typing runs and the memory figures.
export async function benchWindow({ home, repeats, verbose }) {
  const { display, program, hook, stop } = await openWindow({ home, verbose });
  let keys;
  try {
    keys = startKeys(display);
    if ((await keys.focus("Quenlivar")) !== "ok") throw new Error("the window never showed");
    await hook.run('[...document.querySelectorAll("nav button")].find((b) => b.textContent === "Library").click(); return true;');
    await hook.until('return document.querySelectorAll("li[data-meeting]").length > 0');
    await hook.run(`(${instrument})(); return true;`);
    const web = webProcess(program.pid);
    if (!web) throw new Error("no web process below the window");
    const opened = { window: memoryOf(program.pid), web: memoryOf(web) };
    const ask = (query) =>
      hook.run(`const l = await window.__QUENLIVAR__.invoke("list_meetings", { query: ${JSON.stringify(query)} });
        return { count: l.length, first: l[0]?.id ?? null, bytes: JSON.stringify(l).length };`);
    const settle = async (text, count) => {
      await hook.run(`return ${setFieldScript(text)};`);
      await hook.until(`return document.querySelectorAll("li[data-meeting]").length === ${count} &&
        document.querySelector('input[type="search"]').value === ${JSON.stringify(text)}`);
      await sleep(300);
    };

    const cases = [];
    const peaks = { search: { window: 0, web: 0 }, typing: { window: 0, web: 0 } };
    const notePeak = (into) => {
      into.window = Math.max(into.window, memoryOf(program.pid).peak);
      into.web = Math.max(into.web, memoryOf(web).peak);
    };
    for (const [name, before, key, after] of CASES) {
      const expected = await ask(after);
      const settled = (await ask(before)).count;
      const all = expected.count === 300;
      const runs = [];
      for (let r = 0; r < repeats; r++) {
        await settle(before, settled);
        await keys.focus("Quenlivar");
        const clock = await clockOffset(keys.now, () => hook.run("return performance.timeOrigin + performance.now()"));
        if (all) [program.pid, web].forEach(resetPeak);
        await hook.run(`window.__arm(${expected.count}, ${JSON.stringify(expected.first)}); return true;`);
        const [press] = await keys.type(0, key);
        const m = await hook.run("return await window.__measured");
        const at = press + clock.offset;
        const answer = m.parses.at(-1);
        const run = { total: m.painted - at, keydown: m.pressed - at, clock: clock.uncertainty, load: await machineLoad() };
        if (answer) Object.assign(run, { answer: answer.start - at, parse: answer.end - answer.start, page: m.painted - answer.end, render: m.mutated - answer.end });
        if (all) notePeak(peaks.search);
        if (verbose) console.log(`  window ${name} #${r + 1}: ${run.total.toFixed(0)} ms (keydown +${run.keydown.toFixed(0)}, ${run.load})`);
        runs.push(run);
      }
      cases.push({ name, count: expected.count, bytes: expected.bytes, runs });
    }

    // Typing over the whole list, from an empty field.
    const expected = await ask(TYPED);
    const all = (await ask("")).count;
    const typing = [];
    for (let r = 0; r < repeats; r++) {
      await settle("", all);
      await keys.focus("Quenlivar");
      const clock = await clockOffset(keys.now, () => hook.run("return performance.timeOrigin + performance.now()"));
      [program.pid, web].forEach(resetPeak);
      await hook.run(`window.__armTyping(${JSON.stringify(TYPED)}, ${expected.count}, ${JSON.stringify(expected.first)}); return true;`);
      const presses = await keys.type(TYPING_GAP_MS, TYPED);
      const typed = await hook.run("return await window.__measured");
      typing.push(typingRun(typed, presses, clock.offset, await machineLoad()));
      notePeak(peaks.typing);
      if (verbose) console.log(`  window typing #${r + 1}: final ${typing.at(-1).final.toFixed(0)} ms, worst echo ${typing.at(-1).echo.toFixed(0)} ms`);
    }

    // At rest: the list of all meetings shown, nothing outstanding, a while later.
    await settle("", all);
    await sleep(10_000);
    const rest = { window: memoryOf(program.pid), web: memoryOf(web) };
    return { cases, typing: { count: expected.count, runs: typing }, memory: { opened, peaks, rest } };
  } finally {
    keys?.stop();
    await stop();
  }
}
