// The Settings view's speaker card against the real back end and the fake release service.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths, startReleaseServer } from "./harness.js";
import { browserSession } from "./session.js";
import { expectNoMore, openSettings, settings } from "./settings_steps.js";

const session = browserSession();
const RELEASE = "sherpa-onnx-v1.12.0-linux-x64-shared";

// The speaker tools as their publisher lays them out: the segmentation archive, the embedding
// model and the program's release archive (the program with its library folder beside it).
function speakerReleases() {
  const root = mkdtempSync(join(paths.tmp, "quenlivar-releases-"));
  session.later(() => rmSync(root, { recursive: true, force: true }));
  const work = join(root, "work");
  const releases = join(root, "files", "k2-fsa", "sherpa-onnx", "releases");
  const segmentation = join(work, "sherpa-onnx-pyannote-segmentation-3-0");
  mkdirSync(segmentation, { recursive: true });
  writeFileSync(join(segmentation, "model.onnx"), Buffer.alloc(400_001));
  const program = join(work, RELEASE, "bin", "sherpa-onnx-offline-speaker-diarization");
  mkdirSync(join(work, RELEASE, "bin"), { recursive: true });
  mkdirSync(join(work, RELEASE, "lib"), { recursive: true });
  writeFileSync(program, "#!/bin/sh\nexit 0\n");
  chmodSync(program, 0o755);
  writeFileSync(join(work, RELEASE, "lib", "libonnxruntime.so"), "");
  const place = (tag) => {
    mkdirSync(join(releases, tag), { recursive: true });
    return join(releases, tag);
  };
  execFileSync("tar", ["-cjf", join(place("speaker-segmentation-models"), "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"),
    "-C", work, "sherpa-onnx-pyannote-segmentation-3-0"]);
  writeFileSync(join(place("speaker-recongition-models"), "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"),
    Buffer.alloc(8_000_001));
  execFileSync("tar", ["-cjf", join(place("v1.12.0"), `${RELEASE}.tar.bz2`), "-C", work, RELEASE]);
  return join(root, "files");
}

// The Settings view on a prepared home whose speaker tools are gone again.
async function withoutTools(options) {
  const opened = await openSettings(session, options);
  rmSync(join(opened.dataDir, "bin", "diarize"), { recursive: true });
  rmSync(join(opened.dataDir, "models", "diarization"), { recursive: true });
  await opened.page.locator('[data-tour="nav-record"]').click();
  await opened.page.locator('[data-tour="nav-settings"]').click();
  await settings.card(opened.page, "Speaker labels").getByText("Not downloaded", { exact: true }).waitFor();
  return opened;
}

test("with the tools in place the card reads On this PC and offers no download", async () => {
  const { page } = await openSettings(session);
  const card = settings.card(page, "Speaker labels");
  await card.getByText("On this PC", { exact: true }).waitFor();
  expect(await card.getByRole("button").count()).toBe(0);
});

test("the download shows its notice and line, takes one press, and the view loads again to On this PC", async () => {
  const server = await startReleaseServer(speakerReleases());
  session.later(() => server.stop());
  const { front, page } = await withoutTools({
    env: { QUENLIVAR_RELEASES_API_URL: server.url, QUENLIVAR_RELEASES_DOWNLOAD_URL: server.url },
  });
  const card = settings.card(page, "Speaker labels");

  await front.hold("ensure_speakers");
  await card.getByRole("button", { name: "Download" }).click();
  await page.getByText("Downloading speaker tools…", { exact: true }).waitFor();
  expect(await card.getByRole("button", { name: "Download" }).isDisabled()).toBe(true);
  await front.emit("model-download", { name: "speakers", pct: 42, done: false });
  await card.getByText("Downloading… Speaker labels 42%", { exact: true }).waitFor();
  expect(await settings.card(page, "Whisper model").getByText(/^Downloading…/).count()).toBe(0);
  await expectNoMore(front, "ensure_speakers", 1);

  await front.release("ensure_speakers");
  await card.getByText("On this PC", { exact: true }).waitFor({ timeout: 20000 });
  expect(await card.getByRole("button").count()).toBe(0);
  expect(await card.getByText(/^Downloading…/).count()).toBe(0);
  expect(await page.getByText("Downloading speaker tools…").count()).toBe(0);
  expect(await settings.alert(page).count()).toBe(0);
});

test("a download that fails shows its text, and neither its notice nor a running line stays", async () => {
  // No release service answers.
  const { front, page } = await withoutTools();
  const card = settings.card(page, "Speaker labels");
  await front.hold("ensure_speakers");
  await card.getByRole("button", { name: "Download" }).click();
  await front.emit("model-download", { name: "speakers", pct: 5, done: false });
  await card.getByText("Downloading… Speaker labels 5%", { exact: true }).waitFor();
  await front.release("ensure_speakers");
  await settings.alert(page).waitFor({ timeout: 20000 });
  expect((await settings.alert(page).textContent()).length).toBeGreaterThan(0);
  expect(await page.getByText(/^Downloading/).count()).toBe(0);
  expect(await card.getByRole("button", { name: "Download" }).isDisabled()).toBe(false);
});
