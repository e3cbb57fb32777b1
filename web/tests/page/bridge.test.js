import { mkdirSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { launchBrowser, makeHome, openPage, removeHome, startProgram } from "./harness.js";

let front, browser, home;

beforeAll(async () => {
  ({ home } = makeHome());
  front = await startProgram({ home });
  browser = await launchBrowser();
  front.page = await openPage(browser, front.url);
});

afterAll(async () => {
  await browser?.close();
  await front?.stop();
  removeHome(home);
});

// A raw request, so the Host header can be set to anything.
function rawGet(port, path, headers) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path, headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("error", reject);
    req.end();
  });
}

describe("the embedded page", () => {
  test("loads its script, style sheet, fonts and images with their types", async () => {
    const { page } = front;
    await expect(page.title()).resolves.toBe("Quenlivar");
    await page.getByRole("img", { name: "Quenlivar" }).waitFor();
    const types = await page.evaluate(async () => {
      await document.fonts.ready;
      const out = {};
      for (const e of performance.getEntriesByType("resource")) {
        const path = new URL(e.name).pathname;
        if (!path.startsWith("/assets/")) continue;
        const r = await fetch(path);
        // The build's content mark: eight characters of [A-Za-z0-9_-], which may hold a "-" too.
        out[path.replace(/-[\w-]{8}(\.[a-z0-9]+)$/, "$1")] = r.headers.get("content-type");
      }
      return out;
    });
    expect(types).toMatchObject({
      "/assets/index.js": expect.stringMatching(/^text\/javascript/),
      "/assets/index.css": expect.stringMatching(/^text\/css/),
      "/assets/logo-on-dark.png": "image/png",
    });
    const fonts = Object.entries(types).filter(([path]) => path.endsWith(".woff2"));
    expect(fonts.length).toBeGreaterThan(0);
    for (const [, type] of fonts) expect(type).toBe("font/woff2");
  });
});

describe("the bridge", () => {
  test("invoke resolves with the command's JSON", async () => {
    const plan = await front.page.evaluate(() => window.__QUENLIVAR__.invoke("boot_plan"));
    expect(plan).toEqual({ needsChoice: true, summaries: false, recording: null });
  });

  test("invoke rejects with the error value unchanged, a plain string", async () => {
    const got = await front.page.evaluate(async () => {
      const out = [];
      for (const [cmd, args] of [
        ["get_meeting", { meetingId: "no-such-meeting" }],
        ["no_such_command", {}],
        ["get_meeting", {}],
      ]) {
        try {
          await window.__QUENLIVAR__.invoke(cmd, args);
          out.push("resolved");
        } catch (e) {
          out.push([typeof e, e]);
        }
      }
      return out;
    });
    expect(got[0]).toEqual(["string", "That meeting is no longer on this PC."]);
    expect(got[1]).toEqual(["string", "command no_such_command not found"]);
    expect(got[2][0]).toBe("string");
    expect(got[2][1]).toContain("meetingId");
  });

  test("listen receives an injected event, and unlisten ends it", async () => {
    const { page } = front;
    await page.evaluate(async () => {
      window.received = [];
      window.stopListening = await window.__QUENLIVAR__.listen("meeting-updated", (p) => window.received.push(p));
    });
    await front.hook("/__test/emit", { event: "meeting-updated", payload: { id: "m1" } });
    await page.waitForFunction(() => window.received.length === 1);
    expect(await page.evaluate(() => window.received)).toEqual([{ id: "m1" }]);
    await page.evaluate(() => window.stopListening());
    await front.hook("/__test/emit", { event: "meeting-updated", payload: { id: "m2" } });
    await page.evaluate(() => window.__QUENLIVAR__.invoke("boot_plan"));
    expect(await page.evaluate(() => window.received.length)).toBe(1);
  });

  test("an event emitted just before an answer reaches the page first", async () => {
    const order = await front.page.evaluate(async () => {
      const seen = [];
      const stop = await window.__QUENLIVAR__.listen("probe", () => seen.push("event"));
      for (let i = 0; i < 20; i++) {
        await window.__QUENLIVAR__.invoke("__test_emit_then_answer").then(() => seen.push("answer"));
      }
      stop();
      return seen;
    });
    expect(order).toEqual(Array.from({ length: 20 }, () => ["event", "answer"]).flat());
  });

  test("dialog.open answers what the dialog chose, or null when cancelled", async () => {
    await front.hook("/__test/dialog", "/home/me/Call.MP3");
    const options = { title: "Import", multiple: false, directory: false, filters: [{ name: "Audio", extensions: ["wav", "mp3"] }] };
    const chosen = await front.page.evaluate((o) => window.__QUENLIVAR__.dialog.open(o), options);
    expect(chosen).toBe("/home/me/Call.MP3");
    const cancelled = await front.page.evaluate((o) => window.__QUENLIVAR__.dialog.open(o), options);
    expect(cancelled).toBeNull();
    expect(await front.hook("/__test/dialog-options")).toEqual([options, options]);
  });

  test("assets inside the data folder load with ranges; others are refused", async () => {
    const wav = join(front.dataDir, "recordings", "a b.wav");
    mkdirSync(join(front.dataDir, "recordings"), { recursive: true });
    writeFileSync(wav, Buffer.from("RIFF0123456789"));
    const got = await front.page.evaluate(async (path) => {
      const url = window.__QUENLIVAR__.convertFileSrc(path);
      const part = await fetch(url, { headers: { Range: "bytes=4-7" } });
      const outside = await fetch(window.__QUENLIVAR__.convertFileSrc("/etc/passwd"));
      const escape = await fetch(window.__QUENLIVAR__.convertFileSrc(path + "/../../../../etc/passwd"));
      return [url, part.status, part.headers.get("content-range"), await part.text(), outside.status, escape.status];
    }, wav);
    expect(got[0]).toBe(front.origin + "/asset/" + encodeURIComponent(wav));
    // Outside the scope answers like a missing file: nothing tells what exists there.
    expect(got.slice(1)).toEqual([206, "bytes 4-7/14", "0123", 404, 404]);
  });
});

describe("the loopback front", () => {
  test("refuses a request without the token and one with a foreign Host", async () => {
    const host = `127.0.0.1:${front.port}`;
    expect(await rawGet(front.port, "/", { Host: host })).toBe(401);
    expect(await rawGet(front.port, "/__shell/events", { Host: host })).toBe(401);
    expect(await rawGet(front.port, `/?token=${front.token}`, { Host: host })).toBe(200);
    expect(await rawGet(front.port, `/?token=${front.token}`, { Host: `evil.example:${front.port}` })).toBe(403);
    const post = await fetch(front.origin + "/__shell/invoke", { method: "POST", body: '{"id":1,"cmd":"boot_plan"}' });
    expect(post.status).toBe(401);
  });

  // A reload leaves the old page's event stream behind for a moment; what it takes from the queue
  // then must still reach the new page: here the answer that lets the Boot screen ask its question.
  test("a reloaded page gets the answer to every command it sends", async () => {
    const { page } = front;
    for (let i = 0; i < 10; i++) {
      await page.reload();
      await page.getByText("How should this PC work?").waitFor({ timeout: 5000 });
    }
  });
});
