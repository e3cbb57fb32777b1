// Debian's headless Chromium driven over its DevTools pipe with nothing but page scripts and
// input: for timings of pages that receive large answers. A Playwright page keeps the network
// domain on, so every answer's text is also copied out to the driver; at tens of megabytes that
// copy holds the page up for seconds and would be measured as the page's own time.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { paths } from "../page/harness.js";

// Starts the browser on a fresh profile; `flags` are added to its command line.
export async function launch(flags = []) {
  const profile = mkdtempSync(join(paths.tmp, "quenlivar-bench-profile-"));
  const child = spawn(
    paths.chromium,
    [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", "--disable-quic", "--remote-debugging-pipe", `--user-data-dir=${profile}`,
      "--window-size=1120,800", ...flags, "about:blank",
    ],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
  );
  // Messages are JSON texts ended by a NUL, each way.
  const waiting = new Map();
  let nextId = 1;
  let pending = "";
  child.stdio[4].on("data", (chunk) => {
    pending += chunk.toString("utf8");
    for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const call = waiting.get(message.id);
      if (!call) continue;
      waiting.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { method, resolve, reject });
      child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });

  return {
    // The browser's first tab, with `setup` run before any script of each document it loads.
    async openTab(url, setup = "") {
      const { targetInfos } = await send("Target.getTargets");
      const { targetId } = targetInfos.find((t) => t.type === "page");
      const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
      const tab = (method, params) => send(method, params, sessionId);
      await tab("Page.enable");
      if (setup) await tab("Page.addScriptToEvaluateOnNewDocument", { source: setup });
      await tab("Page.navigate", { url });
      return {
        // The value of a script expression, awaited when it is a promise.
        async evaluate(expression) {
          const { result, exceptionDetails } = await tab("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
          if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
          return result.value;
        },
        // Waits until the expression is true.
        async until(expression, limitMs = 60000) {
          const end = Date.now() + limitMs;
          while (!(await this.evaluate(expression))) {
            if (Date.now() > end) throw new Error(`still false after ${limitMs} ms: ${expression}`);
            await new Promise((r) => setTimeout(r, 25));
          }
        },
        // A letter or the space bar pressed and let go, as the keyboard sends it.
        async press(key) {
          const keyEvent = { key, code: key === " " ? "Space" : `Key${key.toUpperCase()}`, text: key, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) };
          await tab("Input.dispatchKeyEvent", { type: "keyDown", ...keyEvent });
          await tab("Input.dispatchKeyEvent", { type: "keyUp", ...keyEvent });
        },
        // Text typed over the focused field's selection, as one input.
        type: (text) => tab("Input.insertText", { text }),
      };
    },
    async close() {
      await send("Browser.close").catch(() => {});
      if (child.exitCode === null && child.signalCode === null) await new Promise((r) => child.once("exit", r));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
