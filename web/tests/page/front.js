// Starts the loopback front with a fresh data folder and a headless Chromium with a fresh profile.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function startFront() {
  const program = process.env.QV_LOOPBACK_FRONT;
  if (!program) throw new Error("QV_LOOPBACK_FRONT is not set (run the page tests through ctest)");
  const base = process.env.QV_TEST_TMP || tmpdir();
  mkdirSync(base, { recursive: true });
  const home = mkdtempSync(join(base, "quenlivar-page-"));
  const child = spawn(program, ["--test-hooks"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`loopback front ended (${code})`)));
  });
  const url = new URL(firstLine);
  const token = url.searchParams.get("token");
  const browser = await chromium.launchPersistentContext(join(home, "profile"), {
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", ...FLAGS],
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  return {
    url: firstLine,
    origin: url.origin,
    token,
    port: Number(url.port),
    dataDir: join(home, "data", "com.quenlivar.app"),
    page,
    // POST to a test hook of the front.
    async hook(path, body) {
      const r = await fetch(url.origin + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "X-Quenlivar-Token": token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return r.json();
    },
    async stop() {
      await browser.close();
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}
