// The page test harness: the program's real back end behind the loopback front, the fakes of the
// outside programs and servers, and Debian's Chromium. Every page test file builds on this.
//
// CTest passes the paths: QV_LOOPBACK_FRONT (the front program), QV_BIN_DIR (the recorder),
// QV_FAKES_DIR (fake programs), QV_TOOLS_DIR (test tools), QV_PAGE_DIST (the built page), QV_CHROMIUM,
// QV_TEST_TMP.
import { spawn } from "node:child_process";
import {
  chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { basename, extname, join, normalize, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const REPO = resolve(new URL("../../..", import.meta.url).pathname);
const BUILD = resolve(REPO, "build");

export const paths = {
  front: process.env.QV_LOOPBACK_FRONT ?? join(BUILD, "tests", "quenlivar_loopback_front"),
  binDir: process.env.QV_BIN_DIR ?? join(BUILD, "bin"),
  fakesDir: process.env.QV_FAKES_DIR ?? join(BUILD, "tests", "fakes"),
  toolsDir: process.env.QV_TOOLS_DIR ?? join(BUILD, "tests", "tools"),
  dist: process.env.QV_PAGE_DIST ?? join(BUILD, "page-dist"),
  chromium: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
  tmp: process.env.QV_TEST_TMP ?? tmpdir(),
};

export const IDENTIFIER = "com.quenlivar.app";
export const RECORDER = "quenlivar-recorder";
// Nothing a test starts may reach past this machine: the download bases point at a closed port
// unless a test hands in its fake server.
const NOWHERE = "http://127.0.0.1:9";

// The environment every child gets: no proxy may swallow loopback traffic.
function baseEnv(extra) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (/^(https?|all|no|ftp)_proxy$/i.test(k)) delete env[k];
  return { ...env, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost", ...extra };
}

const DEFAULT_SETTINGS = {
  locale: "en",
  transcriptLanguage: "auto",
  whisperModel: "small",
  llmModel: "qwen2.5:7b-instruct-q4_K_M",
  summaries: null,
  diarize: true,
};

// A fresh HOME with its data folder. `prepared` lays out a computer that needs no download:
// Whisper program and model, the speaker tools. `settings` (merged over the defaults) saves a
// choice; `fakes` names fake programs to put in place of the stand-ins ({whisper, diarize}, each
// {program, scenario}).
export function makeHome({ prepared = false, settings = null, fakes = {} } = {}) {
  mkdirSync(paths.tmp, { recursive: true });
  const home = mkdtempSync(join(paths.tmp, "quenlivar-page-"));
  const dataDir = join(home, "data", IDENTIFIER);
  mkdirSync(dataDir, { recursive: true });
  if (prepared) {
    placeProgram(join(dataDir, "bin"), "whisper-cli", fakes.whisper);
    placeProgram(join(dataDir, "bin", "diarize"), "sherpa-onnx-offline-speaker-diarization", fakes.diarize);
    mkdirSync(join(dataDir, "models", "diarization"), { recursive: true });
    for (const model of ["segmentation.onnx", "embedding.onnx"]) writeFileSync(join(dataDir, "models", "diarization", model), "");
    // Just past the size below which a Whisper model counts as missing.
    writeFileSync(join(dataDir, "models", "ggml-small.bin"), Buffer.alloc(1_000_001));
  }
  if (settings) writeSettings(dataDir, settings);
  return { home, dataDir };
}

// A program under its real name: a wrapper that runs the fake with its scenario, or an empty
// stand-in file when no fake is given.
function placeProgram(dir, name, fake) {
  mkdirSync(dir, { recursive: true });
  const file = join(dir, name);
  if (!fake) return writeFileSync(file, "");
  const scenario = fake.scenario ? `FAKE_SCENARIO=${fake.scenario}; export FAKE_SCENARIO\n` : "";
  writeFileSync(file, `#!/bin/sh\n${scenario}exec ${fake.program} "$@"\n`);
  chmodSync(file, 0o755);
}

// settings.json as the program writes it.
export function writeSettings(dataDir, settings) {
  writeFileSync(join(dataDir, "settings.json"), JSON.stringify({ ...DEFAULT_SETTINGS, ...settings }, null, 2));
}

export function readSettings(dataDir) {
  return JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
}

export function readLog(dataDir) {
  const file = join(dataDir, "logs", "quenlivar.log");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
}

// A folder holding the front and, unless `recorder` is false, the recorder beside it, as an
// installed program lies. Hard links where the file system allows.
export function programFolder(home, { recorder = true } = {}) {
  const dir = join(home, "program");
  mkdirSync(dir, { recursive: true });
  placeBinary(paths.front, join(dir, basename(paths.front)));
  if (recorder) placeRecorder(dir);
  return dir;
}

export function placeRecorder(dir) {
  placeBinary(join(paths.binDir, RECORDER), join(dir, RECORDER));
}

function placeBinary(from, to) {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
    chmodSync(to, 0o755);
  }
}

// The environment of a program started on `home`, with `env` added.
export function programEnv(home, env = {}) {
  return baseEnv({
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    QUENLIVAR_RECORDER_BIN: join(paths.binDir, RECORDER),
    QUENLIVAR_TEST_TONE: "1",
    QUENLIVAR_OLLAMA_URL: NOWHERE,
    QUENLIVAR_RELEASES_API_URL: NOWHERE,
    QUENLIVAR_RELEASES_DOWNLOAD_URL: NOWHERE,
    QUENLIVAR_WHISPER_MODEL_REPO_URL: NOWHERE,
    ...env,
  });
}

// The first line a started `child` (called `name` in errors) writes, or its failure to start or
// its end before it.
function firstLine(child, name) {
  return new Promise((resolveLine, reject) => {
    createInterface({ input: child.stdout }).once("line", resolveLine);
    child.once("exit", (code) => reject(new Error(`${name} ended (${code})`)));
    child.once("error", reject);
  });
}

// Starts the loopback front on `home`. `program` is the front to run (see programFolder); `env`
// adds to the environment (fake engine and servers: QUENLIVAR_OLLAMA_URL,
// QUENLIVAR_RELEASES_API_URL, QUENLIVAR_RELEASES_DOWNLOAD_URL, QUENLIVAR_WHISPER_MODEL_REPO_URL, …).
export async function startProgram({ home, program = paths.front, env = {} }) {
  const child = spawn(program, ["--test-hooks"], { env: programEnv(home, env), stdio: ["pipe", "pipe", "inherit"] });
  const address = await firstLine(child, "loopback front");
  const url = new URL(address);
  const token = url.searchParams.get("token");
  const hook = async (path, body) => {
    const r = await fetch(url.origin + path, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Quenlivar-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${path}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  return {
    url: address,
    pid: child.pid,
    origin: url.origin,
    token,
    port: Number(url.port),
    dataDir: join(home, "data", IDENTIFIER),
    hook,
    // An event as the program would emit it.
    emit: (event, payload) => hook("/__test/emit", { event, payload }),
    // The answer of the next file dialog (null: cancelled).
    queueDialog: (answer) => hook("/__test/dialog", answer),
    // Keeps every `cmd` from the program until release(cmd).
    hold: (cmd) => hook("/__test/hold", cmd),
    release: (cmd) => hook("/__test/release", cmd),
    // The next `cmd` is refused with `error` and never reaches the program; each call fails one more.
    fail: (cmd, error) => hook("/__test/fail", { cmd, error }),
    // The commands the page sent, [{cmd, args}], optionally of one name.
    commands: async (name) => (await hook("/__test/commands")).filter((c) => !name || c.cmd === name),
    // The commands of `name` once at least `count` of them have arrived. A command the page sends
    // reaches the front on a request of its own, some time after the click that caused it.
    async awaitCommands(name, count, limitMs = 20000) {
      const end = Date.now() + limitMs;
      for (;;) {
        const sent = await this.commands(name);
        if (sent.length >= count) return sent;
        if (Date.now() > end) throw new Error(`${count} ${name} awaited, ${sent.length} arrived`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((done) => child.once("exit", done));
    },
  };
}

// A loopback port held for the test until release(): bound and never listening (by
// tests/tools/hold_port, as Node.js cannot bind without listening), so connecting is refused and
// no other test is given it meanwhile. A fake server that asks to reuse the address, as the fake
// engine does, may listen on it, stop and listen on it again.
export async function holdPort(program = join(paths.toolsDir, "hold_port")) {
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((done) => child.once("exit", done));
  const line = await firstLine(child, "hold_port");
  return {
    port: Number(line),
    async release() {
      child.stdin.end();
      await ended;
    },
  };
}

// Starts a standalone fake server (the fake engine, the fake release and model server) and waits
// until `probe` answers. It is stopped by its process id.
export async function startServer({ program, args = [], env = {}, probe, limitMs = 15000 }) {
  const child = spawn(program, args, { env: baseEnv(env), stdio: ["pipe", "ignore", "inherit"] });
  const end = Date.now() + limitMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${program} ended (${child.exitCode})`);
    try {
      if ((await fetch(probe)).status < 500) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error(`${program} did not answer ${probe}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, "SIGTERM");
      await new Promise((done) => child.once("exit", done));
    },
  };
}

// The standalone fake engine on a port held for the test (holdPort), keeping its models in
// `modelsDir` and listing `models` from the start; `scenario` adds to its behaviour (see
// tests/fakes/fake_ollama.h). Its scenario, request log and port file lie beside `modelsDir`.
// stop() ends the engine and keeps its address held, so a program still running finds nothing
// there; close() also lets the address go, once no program of the test uses it any more.
export async function startFakeEngine({ modelsDir, models = [], scenario = {}, program = join(paths.fakesDir, "fake_ollama"), env = {} }) {
  const held = await holdPort();
  const url = `http://127.0.0.1:${held.port}`;
  mkdirSync(modelsDir, { recursive: true });
  const files = `${modelsDir}.engine`;
  writeFileSync(`${files}.json`, JSON.stringify({ ...scenario, models }));
  let server;
  try {
    server = await startServer({
      program,
      args: ["serve"],
      env: {
        OLLAMA_HOST: `127.0.0.1:${held.port}`,
        OLLAMA_MODELS: modelsDir,
        FAKE_OLLAMA_SCENARIO: `${files}.json`,
        FAKE_OLLAMA_LOG: `${files}.log`,
        FAKE_OLLAMA_PORT_FILE: `${files}.port`,
        ...env,
      },
      probe: `${url}/api/version`,
    });
  } catch (error) {
    await held.release();
    throw error;
  }
  return {
    url,
    stop: server.stop,
    async close() {
      await server.stop();
      await held.release();
    },
  };
}

// The fake release service (listings and downloads) over the files of `root` (see
// tests/fakes/fake_release_server.cpp for the layout); it tells its address on its first line.
export async function startReleaseServer(root, program = join(paths.fakesDir, "fake_release_server")) {
  const child = spawn(program, ["--root", root], { env: baseEnv({}), stdio: ["ignore", "pipe", "inherit"] });
  const url = await firstLine(child, "fake release server");
  return {
    url,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      process.kill(child.pid, "SIGTERM");
      await new Promise((done) => child.once("exit", done));
    },
  };
}

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// The built page served as plain files, without the bridge: the page as an ordinary browser tab
// sees it. `requests` lists every path asked for.
export async function serveOutside(dist = paths.dist) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    requests.push(path);
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    stop: () => new Promise((done) => server.close(done)),
  };
}

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

// Debian's Chromium, headless, with a fresh profile.
export function launchBrowser() {
  return chromium.launch({ executablePath: paths.chromium, headless: true, args: FLAGS, env: baseEnv({}) });
}

// A page in a context of its own. `storage` is put into local storage before the page's script
// runs; `clock` installs a paused clock before the page loads, which only page.clock.runFor moves;
// `fixedTime` (ms since the epoch) is the time the page reads instead, while its timers still run.
export async function openPage(browser, url, {
  viewport = { width: 1120, height: 800 }, locale = "en-US", timezoneId = "UTC", clock = false, storage = {},
  fixedTime = null,
} = {}) {
  const context = await browser.newContext({ viewport, locale, timezoneId, acceptDownloads: true });
  const origin = new URL(url).origin;
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  if (Object.keys(storage).length > 0) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of entries) localStorage.setItem(k, v);
    }, Object.entries(storage));
  }
  const page = await context.newPage();
  if (clock) {
    const start = new Date("2025-03-04T09:00:00Z");
    await page.clock.install({ time: start });
    // Paused a moment later than installed: the installed clock has run on meanwhile.
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  }
  if (fixedTime !== null) await page.clock.setFixedTime(new Date(fixedTime));
  await page.goto(url);
  return page;
}

// Follows, through the browser's own view of the answer stream, which command answers the page
// has received. `received(cmd, nth)` resolves once the page holds the answer to the nth `cmd` it
// sent after this call: a test can then tell what the page did with it, also when that is nothing.
export async function watchAnswers(page, limitMs = 20000) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const sent = new Map(); // command name -> the ids of its requests, in order
  const answered = new Set();
  page.on("request", (request) => {
    if (!request.url().endsWith("/__shell/invoke")) return;
    const { id, cmd } = JSON.parse(request.postData());
    sent.set(cmd, [...(sent.get(cmd) ?? []), id]);
  });
  cdp.on("Network.eventSourceMessageReceived", ({ data }) => {
    for (const message of JSON.parse(data)) if (message.kind !== "event") answered.add(message.id);
  });
  return {
    async received(cmd, nth = 1) {
      const end = Date.now() + limitMs;
      while (!answered.has(sent.get(cmd)?.[nth - 1])) {
        if (Date.now() > end) throw new Error(`no answer to ${cmd} #${nth} reached the page`);
        await new Promise((r) => setTimeout(r, 25));
      }
      // The stream's message is handled in one task of the page; whatever the answer set off runs
      // before a later task (a message-channel task, which a paused page clock does not hold up).
      await page.evaluate(() => new Promise((r) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => r();
        channel.port2.postMessage(null);
      }));
    },
  };
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}
