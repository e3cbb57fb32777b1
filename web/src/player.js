// The meeting's player, kept sounding. WebKitGTK's media engine copies a recording into a file of
// its own before it plays it through; play pressed before that copy is done waits for it, and
// when the copy ends between two of the engine's own checks the wait never ends: the player says
// it plays, its time stands at the start and nothing sounds, though every byte is there. Nothing
// the page can ask of the engine ends that wait but a fresh load. So a player that should be
// playing and has loaded part of its recording, whose time and loaded part have both stood still
// for `stallMs`, loads its recording again and plays on from where it stood.
//
// It does so once for each press of Play. A player that has nothing loaded at the place it stands
// (nothing at all yet, or nothing past a seek) may be waiting for a place on the window's media
// route, which has only so many, and a fresh load would give that place up; so it is left alone. A player that stands still again after its fresh load is left to
// the user: loading it again and again would give up its place on the route each time and never
// end; the next press of Play allows one more load.
//
// A player the user leaves lets go of its recording at once (the standard way: no source, then
// load), instead of keeping its engine, its sound stream and its copy until it is collected.

export const STALL_MS = 3000;
const CHECKS_PER_STALL = 6;

// How far the recording is loaded, in seconds.
function loadedEnd(audio) {
  const ranges = audio.buffered;
  return ranges && ranges.length > 0 ? ranges.end(ranges.length - 1) : 0;
}

// Whether the recording is loaded past `time`, from there on: what the stalled engine holds and
// does not play, and what a player still waiting for its bytes lacks.
function loadedPast(audio, time) {
  const ranges = audio.buffered;
  for (let i = 0; ranges && i < ranges.length; i += 1) {
    if (ranges.start(i) <= time && time < ranges.end(i)) return true;
  }
  return false;
}

// Watches `audio` until the returned function is called, which also lets go of its recording.
// `every` / `stopEvery` stand for setInterval / clearInterval.
export function guardPlayer(audio, { stallMs = STALL_MS, every = setInterval, stopEvery = clearInterval } = {}) {
  const period = stallMs / CHECKS_PER_STALL;
  let last = { time: audio.currentTime, loaded: loadedEnd(audio) };
  let still = 0;
  // Whether a stall may still be cured by a load for this press of Play; a player found playing
  // when the watch starts counts as pressed.
  let armed = true;
  // The guard's own play after its load, whose `play` event is no press of the user's. It is
  // dispatched before the play's promise settles, if at all.
  let reloading = false;
  const pressed = () => {
    if (reloading) {
      reloading = false;
      return;
    }
    armed = true;
    still = 0;
  };
  audio.addEventListener("play", pressed);
  const check = () => {
    const now = { time: audio.currentTime, loaded: loadedEnd(audio) };
    const moved = now.time !== last.time || now.loaded !== last.loaded;
    last = now;
    if (moved || !armed || !loadedPast(audio, now.time) || audio.paused || audio.ended || audio.seeking || audio.error) {
      still = 0;
      return;
    }
    still += period;
    if (still < stallMs) return;
    still = 0;
    armed = false;
    reloading = true;
    audio.load();
    audio.currentTime = now.time;
    audio
      .play()
      .catch(() => {})
      .finally(() => {
        reloading = false;
      });
  };
  const timer = every(check, period);
  return () => {
    stopEvery(timer);
    audio.removeEventListener("play", pressed);
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  };
}
