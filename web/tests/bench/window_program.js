// What the window benchmarks share: the real `quenlivar` window (GTK + WebKitGTK) under a private
// Xvfb, or a private headless Wayland compositor (weston), on a prepared home, past the tour as a
// returning user has it, driven through the window's test hook; and its web process found under
// /proc.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { paths, programEnv } from "../page/harness.js";

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A private X server on the first free display from :130 on.
export async function startXvfb() {
  for (let n = 130; n < 200; n++) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = spawn("Xvfb", [`:${n}`, "-screen", "0", "1280x900x24", "-nolisten", "tcp"], { stdio: "ignore" });
    for (let i = 0; i < 200 && !existsSync(`/tmp/.X11-unix/X${n}`) && child.exitCode === null; i++) await sleep(25);
    if (existsSync(`/tmp/.X11-unix/X${n}`)) return { display: `:${n}`, pid: child.pid, stop: () => child.kill() };
    child.kill();
  }
  throw new Error("no free X display between :130 and :199");
}

// A private headless weston, in a runtime folder of its own (0700, as the compositor requires). Its
// `env` puts a program on it through GTK's Wayland backend. It composites through Mesa's software GL,
// as a desktop session where no GPU renders does. (Without a renderer, the headless backend reads
// every byte of each window buffer it is handed, a cost no real compositor has; with pixman it
// keeps each buffer until the next, so GTK copies the whole window into a new one every frame.)
export async function startWeston() {
  mkdirSync(paths.tmp, { recursive: true });
  const runtime = mkdtempSync(join(paths.tmp, "quenlivar-wayland-"));
  chmodSync(runtime, 0o700);
  const socket = "wayland-quenlivar";
  const child = spawn("weston", ["--backend=headless-backend.so", "--use-gl", `--socket=${socket}`, "--no-config", "--width=1280", "--height=900"], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    stdio: "ignore",
  });
  const stop = () => {
    child.kill();
    rmSync(runtime, { recursive: true, force: true });
  };
  for (let i = 0; i < 400 && !existsSync(join(runtime, socket)) && child.exitCode === null; i++) await sleep(25);
  if (!existsSync(join(runtime, socket))) {
    stop();
    throw new Error("weston did not open its socket within 10 s");
  }
  return { display: socket, pid: child.pid, env: { GDK_BACKEND: "wayland", WAYLAND_DISPLAY: socket, XDG_RUNTIME_DIR: runtime }, stop };
}

// The window's test hook: one JSON line a script, one JSON line an answer.
export async function connectHook(socket, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      const conn = await new Promise((done, fail) => {
        const c = createConnection(socket, () => done(c));
        c.once("error", fail);
      });
      const lines = createInterface({ input: conn })[Symbol.asyncIterator]();
      let queue = Promise.resolve();
      const run = (script) => {
        const answer = queue.then(async () => {
          conn.write(`${JSON.stringify({ script })}\n`);
          const { value: line } = await lines.next();
          const reply = JSON.parse(line);
          if ("error" in reply) throw new Error(`${script.slice(0, 80)}: ${reply.error}`);
          return reply.value;
        });
        queue = answer.catch(() => {});
        return answer;
      };
      // An error counts as not yet, as in the window tests' hook: the hook listens before the
      // window has built its web view, and a page loading anew has no answer for a moment.
      const until = async (script, limit = 60_000) => {
        const stop = Date.now() + limit;
        for (;;) {
          let last;
          try {
            if (await run(script)) return;
          } catch (e) {
            last = e;
          }
          if (Date.now() > stop) throw last ?? new Error(`still false after ${limit} ms: ${script}`);
          await sleep(25);
        }
      };
      return { run, until, close: () => conn.destroy() };
    } catch (e) {
      if (Date.now() > end) throw new Error(`the window's test hook never opened: ${e.message}`);
      await sleep(100);
    }
  }
}

// ---- processes, from /proc ----

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

// The web process that renders the window's page: a WebKitWebProcess below the program.
export function webProcess(pid) {
  const seen = [pid];
  for (let i = 0; i < seen.length; i++) {
    for (const child of children(seen[i])) {
      seen.push(child);
      try {
        if (readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces")) return child;
      } catch {}
    }
  }
  return null;
}

// The program on `home` in a window of its own X server, or with `wayland` of its own Wayland
// compositor (no X display then), its page past the tour. `env` adds to the program's environment.
// stop() ends the program, then the display server (`server`, its process id).
export async function openWindow({ home, env = {}, verbose = false, wayland = false }) {
  const x = wayland ? await startWeston() : await startXvfb();
  const socket = join(home, "hook");
  const programEnvironment = programEnv(home, { ...(wayland ? x.env : { DISPLAY: x.display }), QUENLIVAR_TEST_HOOK: socket, NO_AT_BRIDGE: "1", ...env });
  if (wayland) delete programEnvironment.DISPLAY;
  const program = spawn(join(paths.binDir, "quenlivar"), [], {
    env: programEnvironment,
    stdio: ["ignore", "ignore", verbose ? "inherit" : "ignore"],
  });
  let hook;
  const stop = async () => {
    hook?.close();
    program.kill();
    if (program.exitCode === null) await new Promise((done) => program.once("exit", done));
    x.stop();
  };
  try {
    hook = await connectHook(socket);
    await hook.until('return document.querySelector("nav") !== null');
    // The tour would cover the page: finished, as a returning user has it.
    if (await hook.run('return document.querySelector("[data-tour-layer]") !== null')) {
      await hook.run('localStorage.setItem("quenlivar-tour", "done"); setTimeout(() => location.reload(), 0); return true;');
      await sleep(500);
      await hook.until('return document.querySelector("nav") !== null && document.querySelector("[data-tour-layer]") === null');
    }
    return { display: x.display, server: x.pid, program, hook, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
