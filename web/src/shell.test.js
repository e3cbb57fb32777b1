import { afterEach, describe, expect, test, vi } from "vitest";
import { assetUrl, invoke, isInShell, listenEvent, openAudioFile } from "./shell.js";

afterEach(() => {
  delete globalThis.window;
});

describe("the page's wrapper of the bridge", () => {
  test("outside the program there is no shell", () => {
    globalThis.window = {};
    expect(isInShell()).toBe(false);
  });

  test("passes calls through unchanged", async () => {
    const bridge = {
      invoke: vi.fn(async (cmd, args) => ({ cmd, args })),
      listen: vi.fn(async () => () => {}),
      convertFileSrc: vi.fn((p) => "asset://localhost/" + encodeURIComponent(p)),
      dialog: { open: vi.fn(async () => null) },
    };
    globalThis.window = { __QUENLIVAR__: bridge };
    expect(isInShell()).toBe(true);
    await expect(invoke("boot_plan")).resolves.toEqual({ cmd: "boot_plan", args: {} });
    await listenEvent("bootstrap", () => {});
    expect(bridge.listen).toHaveBeenCalledWith("bootstrap", expect.any(Function));
    expect(assetUrl("/d/a b.wav")).toBe("asset://localhost/%2Fd%2Fa%20b.wav");
    await expect(openAudioFile("Import")).resolves.toBeNull();
    const options = bridge.dialog.open.mock.calls[0][0];
    expect(options.multiple).toBe(false);
    expect(options.filters).toHaveLength(1);
    expect(options.filters[0].name).toBe("Audio");
    expect(options.filters[0].extensions).toContain("wav");
  });

  test("a rejection stays the plain text it was", async () => {
    globalThis.window = { __QUENLIVAR__: { invoke: () => Promise.reject("notes_off") } };
    await expect(invoke("summarize_meeting", { meetingId: "x" })).rejects.toBe("notes_off");
  });
});
