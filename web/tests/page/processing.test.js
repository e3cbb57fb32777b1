// A meeting's processing through the bridge, against the real back end behind the loopback front:
// start_processing hands the job to its own thread, which transcribes with the fake whisper-cli
// and labels speakers with the fake speaker-separation program; transcribe_file does the same on
// the command's thread. A prepared home is all a page test needs for this: makeHome({prepared:
// true, fakes}) puts the two fakes under their real names in the data folder, with their models.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { makeHome, openPage, paths, removeHome, startProgram } from "./harness.js";
import { monoWav } from "./main_frame.js";
import { browserSession } from "./session.js";

const session = browserSession();

function scenario(dir, name, rules) {
  const file = join(dir, `${name}.json`);
  writeFileSync(file, JSON.stringify(rules));
  return file;
}

test("start_processing transcribes a meeting on its own thread; transcribe_file answers the stored meeting", async () => {
  mkdirSync(paths.tmp, { recursive: true });
  const fakes = mkdtempSync(join(paths.tmp, "quenlivar-fakes-"));
  const whisper = scenario(fakes, "whisper", [{
    stderr_lines: ["whisper_print_progress_callback: progress =  50%"],
    json: { language: "en", segments: [[0, 900, "Hello there."], [5000, 6000, "Nice to meet you."]] },
  }]);
  const diarize = scenario(fakes, "diarize", [{ turns: [[0, 1, 0], [4.5, 6.5, 1]] }]);
  const { home } = makeHome({
    prepared: true,
    settings: { summaries: false },
    fakes: {
      whisper: { program: join(paths.fakesDir, "fake_whisper_cli"), scenario: whisper },
      diarize: { program: join(paths.fakesDir, "fake_diarization"), scenario: diarize },
    },
  });
  session.later(() => removeHome(home));
  session.later(() => removeHome(fakes));
  const recording = join(home, "call.wav");
  writeFileSync(recording, monoWav());
  const front = await startProgram({ home });
  session.later(() => front.stop());
  const page = await openPage(session.browser, front.url);
  session.later(() => page.context().close());

  const { id, started } = await page.evaluate(async (path) => {
    const q = window.__QUENLIVAR__;
    window.seen = [];
    await q.listen("meeting-updated", (m) => window.seen.push(`updated ${m.status}`));
    await q.listen("transcribe-progress", (p) => window.seen.push(`progress ${p.pct}`));
    await q.listen("diarize-progress", (p) => window.seen.push(`speakers ${p.done}`));
    const meeting = await q.invoke("import_audio", { path });
    const answer = await q.invoke("start_processing", { meetingId: meeting.id, force: false });
    return { id: meeting.id, started: answer.status };
  }, recording);
  expect(started).toBe("transcribing");
  await page.waitForFunction(() => window.seen.filter((s) => s === "updated transcribed").length === 2, null, {
    timeout: 20000,
  });
  expect(await page.evaluate(() => window.seen)).toEqual([
    "updated transcribing",
    "progress 50",
    "speakers false",
    "speakers true",
    "progress 100",
    "updated transcribed",
    "updated transcribed",
  ]);

  const again = await page.evaluate(async (meetingId) => {
    window.seen = [];
    const m = await window.__QUENLIVAR__.invoke("transcribe_file", { meetingId });
    return { status: m.status, transcript: m.transcript, seen: window.seen };
  }, id);
  expect(again.status).toBe("transcribed");
  expect(again.transcript).toBe("[speaker 1] Hello there.\n[speaker 2] Nice to meet you.");
  expect(again.seen).not.toContain("updated transcribed");
});
