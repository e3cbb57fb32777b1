// What showing busy meetings costs the computer: CPU-seconds per 20 s of the window's web process
// (WebKitWebProcess), the display server (a private Xvfb, or with QV_BUSY_DISPLAY=wayland a private
// headless weston; both render in software: no GPU) and the program, from /proc/<pid>/stat
// (utime + stime), while the real window shows
//   record   the Record view (nothing pulses): the cost of the same work, not shown
//   library  the Library with N meetings "transcribing" with no percentage yet (N pulsing bars)
//   meeting  the Meeting view of one of them (one pulsing bar)
// The meetings are really being processed: a fake whisper-cli that prints no progress and never
// ends holds the first ones, the rest wait for a turn, all in status "transcribing". A benchmark
// for a person to run, not a test:
//   cmake --build build --target busy_bench
//   QV_BUSY_COUNTS=12,1 (meetings per run, default), QV_BENCH_SECONDS=20, QV_BENCH_REPEATS=1,
//   QV_BUSY_DISPLAY=x11 (default) or wayland,
//   QV_BUSY_ENV="NAME=value ..." (added to the program's environment, e.g. to compare a setting).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, paths } from "../page/harness.js";
import { seedMeetings } from "../page/main_frame.js";
import { machineLoad } from "./library_cases.js";
import { openWindow, sleep, webProcess } from "./window_program.js";

const COUNTS = (process.env.QV_BUSY_COUNTS ?? "12,1").split(",").map(Number);
const SECONDS = Number(process.env.QV_BENCH_SECONDS ?? 20);
const REPEATS = Number(process.env.QV_BENCH_REPEATS ?? 1);
const EXTRA_ENV = Object.fromEntries(
  (process.env.QV_BUSY_ENV ?? "").split(/\s+/).filter(Boolean).map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]),
);
const WAYLAND = (process.env.QV_BUSY_DISPLAY ?? "x11") === "wayland";
const SERVER = WAYLAND ? "weston" : "xvfb";
const TICKS = 100; // USER_HZ: /proc/<pid>/stat counts clock ticks of 1/100 s on Linux

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

// CPU-seconds of each process over `seconds` of wall time, scaled to exactly that span.
async function measure(pids, seconds) {
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuSeconds(pid)]));
  const start = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - start) / 1000;
  const used = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, ((cpuSeconds(pid) - before[k]) * seconds) / wall]));
  used.total = Object.values(used).reduce((a, b) => a + b, 0);
  return used;
}

const nav = (name) =>
  `const b = [...document.querySelectorAll("nav button")].find((b) => b.textContent.trim() === ${JSON.stringify(name)});
   if (!b) return false; b.click(); return true;`;

// A home whose whisper-cli holds every run without a percentage until it is killed.
function busyHome(count) {
  mkdirSync(paths.tmp, { recursive: true });
  const fakes = mkdtempSync(join(paths.tmp, "quenlivar-fakes-"));
  mkdirSync(join(fakes, "whisper"));
  writeFileSync(join(fakes, "whisper", "scenario.json"), JSON.stringify([{ stderr_lines: [], hang: true }]));
  const { home, dataDir } = makeHome({
    prepared: true,
    settings: { summaries: false },
    fakes: { whisper: { program: join(paths.fakesDir, "fake_whisper_cli"), scenario: join(fakes, "whisper", "scenario.json") } },
  });
  const now = Date.now();
  seedMeetings(dataDir, Array.from({ length: count }, (_, i) => ({ createdMs: now - i * 60_000, status: "transcribing", wav: { ms: 1000 } })));
  return { home, remove: () => [home, fakes].forEach((dir) => rmSync(dir, { recursive: true, force: true })) };
}

async function run(count) {
  const { home, remove } = busyHome(count);
  const { server, program, hook, stop } = await openWindow({ home, env: EXTRA_ENV, wayland: WAYLAND });
  try {
    const web = webProcess(program.pid);
    if (!web) throw new Error("no web process below the window");
    const pids = { web, server, program: program.pid };
    const bars = (state) => `return document.querySelectorAll("[data-pulsing]").length === ${state}`;
    // The Library starts the processing of every busy meeting; the views then show the same work.
    await hook.until(nav("Library"));
    await hook.until(`return document.querySelectorAll("li[data-meeting]").length === ${count}`);
    await hook.until(bars(count));
    const views = {
      record: async () => {
        await hook.until(nav("Record"));
        await hook.until(bars(0));
      },
      library: async () => {
        await hook.until(nav("Library"));
        await hook.until(bars(count));
      },
      meeting: async () => {
        await hook.until(nav("Library"));
        await hook.until(`const b = [...document.querySelectorAll("li[data-meeting] button")].find((b) => b.textContent.trim() === "Open");
          if (!b) return false; b.click(); return true;`);
        await hook.until('return document.querySelector("main[data-view=meeting]") !== null');
        await hook.until(bars(1));
      },
    };
    const rows = [];
    for (let r = 0; r < REPEATS; r++) {
      for (const [name, show] of Object.entries(views)) {
        await show();
        await sleep(3000); // the view settled: loads answered, fonts and images drawn
        const used = await measure(pids, SECONDS);
        const still = await hook.run(`return document.querySelectorAll("[data-pulsing]").length`);
        rows.push({ name, used, still, load: await machineLoad() });
      }
    }
    return rows;
  } finally {
    await stop();
    remove();
  }
}

const fmt = (s) => s.toFixed(2).padStart(6);
console.log(`CPU-seconds per ${SECONDS} s; web process, ${SERVER}, program, together; beyond: together less the Record view's`);
if (Object.keys(EXTRA_ENV).length > 0) console.log(`program environment adds ${JSON.stringify(EXTRA_ENV)}`);
for (const count of COUNTS) {
  const rows = await run(count);
  for (const { name, used, still, load } of rows) {
    const record = rows.filter((r) => r.name === "record").map((r) => r.used.total);
    const base = record.reduce((a, b) => a + b, 0) / record.length;
    console.log(
      `${String(count).padStart(2)} busy, ${name.padEnd(7)}: web ${fmt(used.web)}  ${SERVER} ${fmt(used.server)}  program ${fmt(used.program)}` +
        `  together ${fmt(used.total)}  beyond ${fmt(used.total - base)}  (${still} pulsing; ${load})`,
    );
  }
}
