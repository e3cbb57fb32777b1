import { afterEach, describe, expect, test, vi } from "vitest";
import { assetUrl, invoke, isInShell, listenEvent, openFileDialog } from "./shell.js";

afterEach(() => {
  delete globalThis.window;
});

// A bridge whose listen() completes only when the test says so.
function slowBridge() {
  const handlers = [];
  let complete;
  const unlisten = vi.fn();
  const bridge = {
    listen: vi.fn((name, handler) => {
      handlers.push(handler);
      return new Promise((resolve) => (complete = () => resolve(unlisten)));
    }),
  };
  globalThis.window = { __QUENLIVAR__: bridge };
  return { bridge, unlisten, emit: (p) => handlers.forEach((h) => h(p)), complete: () => complete() };
}

describe("the page's wrapper of the bridge", () => {
  test("outside the program there is no shell", () => {
    globalThis.window = {};
    expect(isInShell()).toBe(false);
  });

  test("passes calls through unchanged", async () => {
    const bridge = {
      invoke: vi.fn(async (cmd, args) => ({ cmd, args })),
      convertFileSrc: vi.fn((p) => "asset://localhost/" + encodeURIComponent(p)),
      dialog: { open: vi.fn(async () => null) },
    };
    globalThis.window = { __QUENLIVAR__: bridge };
    expect(isInShell()).toBe(true);
    await expect(invoke("boot_plan")).resolves.toEqual({ cmd: "boot_plan", args: {} });
    expect(assetUrl("/d/a b.wav")).toBe("asset://localhost/%2Fd%2Fa%20b.wav");
    expect(bridge.convertFileSrc).toHaveBeenCalledWith("/d/a b.wav", "asset");
    const options = { multiple: false, title: "Import", filters: [{ name: "Audio", extensions: ["wav"] }] };
    await expect(openFileDialog(options)).resolves.toBeNull();
    expect(bridge.dialog.open.mock.calls[0]).toEqual([options]);
  });

  test("a rejection stays the value it was", async () => {
    globalThis.window = { __QUENLIVAR__: { invoke: () => Promise.reject("notes_off") } };
    await expect(invoke("summarize_meeting", { meetingId: "x" })).rejects.toBe("notes_off");
  });

  test("an asset address the shell cannot make is the empty text", () => {
    globalThis.window = { __QUENLIVAR__: { convertFileSrc: () => { throw new Error("bad path"); } } };
    expect(assetUrl("/x")).toBe("");
  });

  test("a subscription delivers payloads once in place, and none after its release", async () => {
    const s = slowBridge();
    const seen = [];
    const sub = listenEvent("bootstrap", (p) => seen.push(p));
    s.complete();
    await sub.ready;
    s.emit(1);
    sub.release();
    s.emit(2);
    expect(seen).toEqual([1]);
    expect(s.unlisten).toHaveBeenCalledTimes(1);
  });

  test("a subscription that completes after its release is released at once", async () => {
    const s = slowBridge();
    const seen = [];
    const sub = listenEvent("bootstrap", (p) => seen.push(p));
    sub.release();
    expect(s.unlisten).not.toHaveBeenCalled();
    s.complete();
    await sub.ready;
    expect(s.unlisten).toHaveBeenCalledTimes(1);
    s.emit(1);
    expect(seen).toEqual([]);
  });
});
