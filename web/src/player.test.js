import { describe, expect, test } from "vitest";
import { guardPlayer } from "./player.js";

// An audio element as the guard sees it, with a log of what was asked of it. Like a real one, it
// fires `play` when it leaves the paused state, by its play() or by the user's press of its Play
// (`resume()`).
// Its one loaded range runs from `from` to `loaded` seconds.
function fakeAudio({ time = 0, loaded = 180, from = 0, paused = false } = {}) {
  const asked = [];
  const listeners = { play: [] };
  const audio = {
    currentTime: time,
    loaded,
    from,
    paused,
    ended: false,
    seeking: false,
    error: null,
    src: "http://127.0.0.1:1/token/rec.wav",
    listeners,
    get buffered() {
      return { length: this.loaded > this.from ? 1 : 0, start: () => this.from, end: () => this.loaded };
    },
    addEventListener(name, f) {
      listeners[name].push(f);
    },
    removeEventListener(name, f) {
      listeners[name] = listeners[name].filter((g) => g !== f);
    },
    resume() {
      if (!this.paused) return;
      this.paused = false;
      for (const f of listeners.play) f();
    },
    load() {
      asked.push("load");
      this.paused = true;
      this.currentTime = 0;
    },
    play() {
      asked.push(`play at ${this.currentTime}`);
      this.resume();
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

  test("a player waiting for a place on the media route keeps it, and plays once it has loaded", () => {
    const { audio, asked } = fakeAudio({ loaded: 0 });
    const { tick } = guarded(audio);
    tick(30);
    expect(asked).toEqual([]);
    tick(4, () => {
      audio.loaded += 40;
    });
    tick(30, () => {
      audio.currentTime += 0.1;
    });
    expect(asked).toEqual([]);
  });

  test.each([
    ["played all it has loaded", { time: 40, loaded: 40 }],
    ["was sent past what it has loaded", { time: 120, loaded: 40 }],
    ["was sent before what it has loaded", { time: 10, from: 30, loaded: 60 }],
  ])("a player that %s waits for the rest and keeps its place", (_, at) => {
    const { audio, asked } = fakeAudio(at);
    const { tick } = guarded(audio);
    tick(30);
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

  test("a player that stands still after its fresh load is not loaded again until Play is pressed anew", () => {
    const { audio, asked } = fakeAudio({ time: 2 });
    const { tick } = guarded(audio);
    tick(6);
    expect(asked).toEqual(["load", "play at 2"]);
    tick(60);
    expect(asked).toEqual(["load", "play at 2"]);
    // The user pauses and presses Play: one more load, and again only one.
    audio.paused = true;
    tick(1);
    audio.resume();
    tick(66);
    expect(asked).toEqual(["load", "play at 2", "load", "play at 2"]);
  });

  test("a fresh load whose play is refused leaves the next press of Play to count", async () => {
    const { audio, asked } = fakeAudio({ time: 2 });
    const play = audio.play;
    audio.play = () => {
      audio.play = play;
      asked.push("play refused");
      return Promise.reject(new Error("NotAllowedError"));
    };
    const { tick } = guarded(audio);
    tick(6);
    await new Promise((settled) => setTimeout(settled, 0));
    tick(30);
    expect(asked).toEqual(["load", "play refused"]);
    audio.resume(); // the user presses Play
    tick(66);
    expect(asked).toEqual(["load", "play refused", "load", "play at 2"]);
  });

  test("a player left behind stops being watched and lets go of its recording", () => {
    const { audio, asked } = fakeAudio({ time: 4 });
    const { timer, release } = guarded(audio);
    release();
    expect(timer.stopped).toBe(true);
    expect(asked).toEqual(["pause", "remove src", "load"]);
    expect(audio.src).toBeUndefined();
    expect(audio.listeners.play).toEqual([]);
  });
});
