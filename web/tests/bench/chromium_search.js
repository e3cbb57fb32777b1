// The Library benchmark's Chromium side: the page in Debian's headless Chromium (see
// chromium_pipe.js) against the real back end behind the loopback front, keys sent through the
// browser's input domain.
import { join } from "node:path";
import { programFolder, startProgram } from "../page/harness.js";
import { launch } from "./chromium_pipe.js";
import { CASES, TYPED, TYPING_GAP_MS, clockOffset, instrument, machineLoad, setFieldScript } from "./library_cases.js";

const ask = (query) => `window.__QUENLIVAR__.invoke("list_meetings", { query: ${JSON.stringify(query)} })`;
const shown = (n) => `document.querySelectorAll("li[data-meeting]").length === ${n}`;
const within = (promise, what) =>
  `Promise.race([${promise}, new Promise((_, no) => setTimeout(() => no(new Error("${what} in 120 s")), 120_000))])`;

// Runs every case `repeats` times on the library in `home`; per case the runs
// ({total, answer, parse, page, render}, ms), the answer's size and the script heap held after.
export async function benchChromium({ home, repeats, verbose }) {
  let front;
  let browser;
  try {
    front = await startProgram({ home, program: join(programFolder(home), "quenlivar_loopback_front") });
    browser = await launch(["--js-flags=--expose-gc", "--enable-precise-memory-info"]);
    const tab = await browser.openTab(front.url, 'localStorage.setItem("quenlivar-tour", "done")');
    await tab.until('document.querySelector("nav") !== null');
    await tab.evaluate('[...document.querySelectorAll("nav button")].find((b) => b.textContent === "Library").click()');
    await tab.until('document.querySelectorAll("li[data-meeting]").length > 0');
    await tab.evaluate(`(${instrument})()`);
    const setField = (text) => tab.evaluate(setFieldScript(text));

    const cases = [];
    for (const [name, before, key, after] of CASES) {
      const expected = await tab.evaluate(`${ask(after)}.then((l) => ({ count: l.length, first: l[0]?.id, bytes: JSON.stringify(l).length }))`);
      const settled = await tab.evaluate(`${ask(before)}.then((l) => l.length)`);
      const runs = [];
      for (let r = 0; r < repeats; r++) {
        // A settled start: the field holds `before`, and the program's answer for it is shown.
        await setField(before);
        await tab.until(shown(settled));
        await new Promise((done) => setTimeout(done, 300));
        await tab.evaluate(`window.__arm(${expected.count}, ${JSON.stringify(expected.first)})`);
        await tab.press(key);
        const { pressed, mutated, painted, parses } = await tab.evaluate(within("window.__measured", "no list painted"));
        const answer = parses.at(-1);
        const run = { total: painted - pressed, load: await machineLoad() };
        if (answer) Object.assign(run, { answer: answer.start - pressed, parse: answer.end - answer.start, page: painted - answer.end, render: mutated - answer.end });
        if (verbose) console.log(`  chromium ${name} #${r + 1}: ${run.total.toFixed(0)} ms (${run.load})`);
        runs.push(run);
      }
      const heap = await tab.evaluate("(gc(), performance.memory.usedJSHeapSize)");
      cases.push({ name, count: expected.count, bytes: expected.bytes, runs, heap });
    }

    const typing = await typeText(tab, setField, repeats, verbose);
    return { cases, typing };
  } finally {
    await browser?.close();
    await front?.stop();
  }
}

// TYPED typed into an empty field over the whole list; per run the final list's time from the
// first key and the worst delay between a key and the frame that showed its character.
async function typeText(tab, setField, repeats, verbose) {
  const expected = await tab.evaluate(`${ask(TYPED)}.then((l) => ({ count: l.length, first: l[0]?.id }))`);
  const all = await tab.evaluate(`${ask("")}.then((l) => l.length)`);
  const local = () => performance.timeOrigin + performance.now();
  const runs = [];
  for (let r = 0; r < repeats; r++) {
    await setField("");
    await tab.until(`${shown(all)} && document.querySelector('input[type="search"]').value === ""`);
    await new Promise((done) => setTimeout(done, 300));
    const clock = await clockOffset(local, () => tab.evaluate("performance.timeOrigin + performance.now()"));
    await tab.evaluate(`window.__armTyping(${JSON.stringify(TYPED)}, ${expected.count}, ${JSON.stringify(expected.first)})`);
    const presses = [];
    const start = local();
    for (let i = 0; i < TYPED.length; i++) {
      const wait = start + i * TYPING_GAP_MS - local();
      if (wait > 0) await new Promise((done) => setTimeout(done, wait));
      presses.push(local());
      await tab.press(TYPED[i]);
    }
    const typed = await tab.evaluate(within("window.__measured", "typing never settled"));
    runs.push(typingRun(typed, presses, clock.offset, await machineLoad()));
    if (verbose) console.log(`  chromium typing #${r + 1}: final ${runs.at(-1).final.toFixed(0)} ms, worst echo ${runs.at(-1).echo.toFixed(0)} ms`);
  }
  return { count: expected.count, runs };
}

// The final list's time from the first press and from the last, and the worst echo: each press
// against the first frame that showed the field with that many characters. `offset` turns our
// times into the page's.
export function typingRun(typed, presses, offset, load) {
  if (typed.stuck) throw new Error(`typing never settled: ${JSON.stringify(typed.stuck)}`);
  const echoes = presses.map((at, i) => {
    const shown = typed.inputs.find((input) => input.value.length === i + 1);
    return shown ? shown.painted - (at + offset) : Infinity;
  });
  return {
    final: typed.finalPainted - (presses[0] + offset),
    afterLast: typed.finalPainted - (presses.at(-1) + offset),
    echo: Math.max(...echoes),
    requests: typed.requests,
    estimated: typed.estimated,
    load,
  };
}
