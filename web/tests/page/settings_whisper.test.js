// The Settings view's Whisper-model card against the real back end and a model host on loopback.
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { expect, test } from "vitest";
import { readLog, readSettings } from "./harness.js";
import { browserSession } from "./session.js";
import { expectNoMore, openSettings, settings } from "./settings_steps.js";

const session = browserSession();
const MODEL_BYTES = 300_000;

// The model repository: every ".../resolve/main/ggml-<name>.bin" answers MODEL_BYTES, or, when
// `cut`, announces them and ends the connection half-way.
async function modelHost({ cut = false } = {}) {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    if (!/\/resolve\/main\/ggml-(small|base)\.bin$/.test(req.url)) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": MODEL_BYTES });
    if (!cut) return res.end(Buffer.alloc(MODEL_BYTES));
    res.write(Buffer.alloc(MODEL_BYTES / 2), () => setTimeout(() => res.destroy(), 50));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  session.later(() => new Promise((done) => server.close(done)));
  return { url: `http://127.0.0.1:${server.address().port}/ggerganov/whisper.cpp`, asked };
}

test("choosing an absent model only saves; its download shows progress, takes one press, and ends on this PC", async () => {
  const host = await modelHost();
  const { front, page, dataDir } = await openSettings(session, { env: { QUENLIVAR_WHISPER_MODEL_REPO_URL: host.url } });
  const base = settings.modelRow(page, "base");
  expect(await base.getByText("Not downloaded").count()).toBe(1);

  await base.getByRole("button", { name: "Base", exact: true }).click();
  await expect.poll(() => readSettings(dataDir).whisperModel).toBe("base");
  expect(await front.commands("download_whisper_model")).toEqual([]);
  expect(await base.getByRole("button", { name: "Download" }).count()).toBe(1);

  await front.hold("download_whisper_model");
  await base.getByRole("button", { name: "Download" }).click();
  expect(await base.getByRole("button", { name: "Download" }).isDisabled()).toBe(true);
  await front.emit("model-download", { name: "base", pct: 42, done: false });
  const whisper = settings.card(page, "Whisper model");
  await whisper.getByText("Downloading… base 42%", { exact: true }).waitFor();
  expect(await settings.card(page, "Speaker labels").getByText(/^Downloading…/).count()).toBe(0);
  await expectNoMore(front, "download_whisper_model", 1);

  await front.release("download_whisper_model");
  await base.getByText("On this PC").waitFor({ timeout: 20000 });
  expect(await base.getByRole("button", { name: "Download" }).count()).toBe(0);
  expect(await whisper.getByText(/^Downloading…/).count()).toBe(0);
  expect(existsSync(join(dataDir, "models", "ggml-base.bin"))).toBe(true);
  expect(host.asked).toEqual(["/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"]);
});

test("a download cut half-way shows the stream's failure and no running line", async () => {
  const host = await modelHost({ cut: true });
  const { page } = await openSettings(session, { env: { QUENLIVAR_WHISPER_MODEL_REPO_URL: host.url } });
  const base = settings.modelRow(page, "base");
  await base.getByRole("button", { name: "Download" }).click();
  await settings.alert(page).waitFor({ timeout: 20000 });
  expect((await settings.alert(page).textContent()).length).toBeGreaterThan(0);
  expect(await page.getByText(/^Downloading…/).count()).toBe(0);
  expect(await base.getByText("Not downloaded").count()).toBe(1);
  expect(await base.getByRole("button", { name: "Download" }).isDisabled()).toBe(false);
});

// The model host is the harness's closed port: a start without network.
test("an offline start with the absent base model chosen goes on with the small model in place, and Settings shows it", async () => {
  const { page, dataDir } = await openSettings(session, { home: { settings: { whisperModel: "base" } } });
  expect(await settings.pressed(settings.card(page, "Whisper model"))).toEqual(["Small"]);
  expect(readSettings(dataDir).whisperModel).toBe("small");
  expect(readLog(dataDir)).toMatch(
    /The Whisper model ggml-base\.bin could not be downloaded \(Download failed: .+\)\. Going on with ggml-small\.bin, which is on this PC, and keeping it as the chosen Whisper model\./,
  );
});
