// What the tests of the views share: the program past its Boot screen with a saved choice of
// notes off, meetings seeded into its data folder with the library's own code, and small readers
// of what the program left on disk.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, openPage, paths, programFolder, removeHome, startProgram } from "./harness.js";

const SEED = join(process.env.QV_TOOLS_DIR ?? join(paths.fakesDir, "..", "tools"), "seed_library");

// Writes `meetings` (see tests/tools/seed_library.cpp for the fields) into the data folder and
// answers their ids in the same order.
export function seedMeetings(dataDir, meetings) {
  const file = join(dataDir, "..", "seed.json");
  writeFileSync(file, JSON.stringify(meetings));
  return execFileSync(SEED, [dataDir, file], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
}

// The program on a fresh prepared home (nothing to download) with the choice "notes off" saved,
// its page past the Boot screen, the tour done. `seed` meetings are written before the program
// starts; `home`, `env` and `page` go to makeHome, startProgram and openPage.
export async function openMain(session, { home: homeOptions = {}, env = {}, page: pageOptions = {}, seed = [] } = {}) {
  const { home, dataDir } = makeHome({ prepared: true, settings: { summaries: false }, ...homeOptions });
  session.later(() => removeHome(home));
  const ids = seed.length > 0 ? seedMeetings(dataDir, seed) : [];
  // Installed as a program lies, the recorder beside it, which the preparation looks for.
  const front = await startProgram({ home, env, program: join(programFolder(home), "quenlivar_loopback_front") });
  session.later(() => front.stop());
  const page = await openPage(session.browser, front.url, {
    ...pageOptions,
    storage: { "quenlivar-tour": "done", ...pageOptions.storage },
  });
  session.later(() => page.context().close());
  await page.getByRole("navigation").waitFor({ timeout: 20000 });
  return { home, dataDir, front, page, ids };
}

// whisper-cli's progress line.
export const progressLine = (pct) => `whisper_print_progress_callback: progress = ${String(pct).padStart(3)}%`;

// Options for openMain's `home`: a prepared home whose fake whisper-cli and speaker separation
// follow the rules that `whisper(gate)` and `diarize` (rules, or a function of gate that gives
// them) give (see tests/fakes/fake_support.h). A rule may hold at {wait_for: gate(name)} until the
// test calls open(name).
export function fakeHome(session, { whisper, diarize = [{ turns: [[0, 1, 0]] }] }) {
  mkdirSync(paths.tmp, { recursive: true });
  const dir = mkdtempSync(join(paths.tmp, "quenlivar-fakes-"));
  session.later(() => rmSync(dir, { recursive: true, force: true }));
  const gate = (name) => join(dir, `gate-${name}`);
  const scenario = (name, rules) => {
    mkdirSync(join(dir, name));
    writeFileSync(join(dir, name, "scenario.json"), JSON.stringify(rules));
    return join(dir, name, "scenario.json");
  };
  const program = (name, rules) => ({ program: join(paths.fakesDir, name), scenario: scenario(name, rules) });
  return {
    gate,
    open: (name) => writeFileSync(gate(name), ""),
    home: {
      prepared: true,
      fakes: { whisper: program("fake_whisper_cli", whisper(gate)), diarize: program("fake_diarization", typeof diarize === "function" ? diarize(gate) : diarize) },
    },
  };
}

export const nav = (page, name) => page.getByRole("navigation").getByRole("button", { name, exact: true });

// Channel count and sample rate of a WAV file's header.
export function wavFormat(file) {
  const head = readFileSync(file).subarray(0, 44);
  return { channels: head.readUInt16LE(22), rate: head.readUInt32LE(24) };
}

// A 16 kHz mono 16-bit WAV of `frames` samples (one second by default), loud enough to count as
// speech.
export function monoWav(frames = 16000) {
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) data.writeInt16LE(i % 2 ? -3000 : 3000, i * 2);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVEfmt ", 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(32000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

export const recordings = (dataDir) => {
  const dir = join(dataDir, "recordings");
  return existsSync(dir) ? readdirSync(dir).map((name) => join(dir, name)) : [];
};

// The process ids of the program's children whose program file is `name`.
export function childrenNamed(pid, name) {
  const ids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
    if (text) ids.push(...text.split(/\s+/).map(Number));
  }
  return ids.filter((child) => {
    try {
      return readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0")[0].endsWith(`/${name}`);
    } catch {
      return false;
    }
  });
}
