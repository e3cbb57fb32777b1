import { describe, expect, test } from "vitest";
import { guardPlayer } from "./player.js";

// An audio element as the guard sees it, with a log of what was asked of it.
function fakeAudio({ time = 0, loaded = 180, paused = false } = {}) {
  const asked = [];
  const audio = {
    currentTime: time,
    loaded,
    paused,
    ended: false,
    seeking: false,
    error: null,
    src: "http://127.0.0.1:1/token/rec.wav",
    get buffered() {
      return { length: 1, end: () => this.loaded };
    },
    load() {
      asked.push("load");
      this.paused = true;
      this.currentTime = 0;
    },
    play() {
      asked.push(`play at ${this.currentTime}`);
      this.paused = false;
      return Promise.resolve();
    },
    pause() {
      asked.push("pause");
      this.paused = true;
    },
    removeAttribute(name) {
      asked.push(`remove ${name}`);
      delete this[name];
    },
  };
  return { audio, asked };
}

// The guard on a fake interval: `tick(n)` runs n checks.
function guarded(audio, stallMs = 600) {
  const timer = { check: null, stopped: false };
  const release = guardPlayer(audio, {
    stallMs,
    every: (f, ms) => {
      timer.check = f;
      timer.period = ms;
      return 7;
    },
    stopEvery: (id) => {
      timer.stopped = id === 7;
    },
  });
  const tick = (n, step = () => {}) => {
    for (let i = 0; i < n; i += 1) {
      step();
      timer.check();
    }
  };
  return { timer, release, tick };
}

describe("guardPlayer", () => {
  test("a player that says it plays while its time and its loading stand still loads again and plays on from there", () => {
    const { audio, asked } = fakeAudio({ time: 0.128 });
    const { timer, tick } = guarded(audio);
    expect(timer.period).toBe(100);
    tick(5);
    expect(asked).toEqual([]);
    tick(1);
    expect(asked).toEqual(["load", "play at 0.128"]);
    // Playing now: nothing more.
    tick(12, () => {
      audio.currentTime += 0.1;
    });
    expect(asked).toEqual(["load", "play at 0.128"]);
  });

  test.each([
    ["plays", (a) => { a.currentTime += 0.1; }],
    ["is still loading", (a) => { a.loaded += 1; }],
    ["is paused", (a) => { a.paused = true; }],
    ["has ended", (a) => { a.ended = true; }],
    ["is seeking", (a) => { a.seeking = true; }],
    ["has failed", (a) => { a.error = { code: 2 }; }],
  ])("a player that %s is left alone", (_, step) => {
    const { audio, asked } = fakeAudio({ time: 3, loaded: 10 });
    const { tick } = guarded(audio);
    tick(30, () => step(audio));
    expect(asked).toEqual([]);
  });

  test("a stall counts from when the player last moved", () => {
    const { audio, asked } = fakeAudio({ time: 1 });
    const { tick } = guarded(audio);
    tick(5);
    audio.currentTime = 1.25;
    tick(6);
    expect(asked).toEqual([]);
    tick(1);
    expect(asked).toEqual(["load", "play at 1.25"]);
  });

  test("a player left behind stops being watched and lets go of its recording", () => {
    const { audio, asked } = fakeAudio({ time: 4 });
    const { timer, release } = guarded(audio);
    release();
    expect(timer.stopped).toBe(true);
    expect(asked).toEqual(["pause", "remove src", "load"]);
    expect(audio.src).toBeUndefined();
  });
});
