// The meeting's player, kept sounding. WebKitGTK's media engine copies a recording into a file of
// its own before it plays it through; play pressed before that copy is done waits for it, and
// when the copy ends between two of the engine's own checks the wait never ends: the player says
// it plays, its time stands at the start and nothing sounds, though every byte is there. Nothing
// the page can ask of the engine ends that wait but a fresh load. So a player that should be
// playing, whose time and loaded part have both stood still for `stallMs`, loads its recording
// again and plays on from where it stood; a player still loading, or one that plays, is left alone.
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

// Watches `audio` until the returned function is called, which also lets go of its recording.
// `every` / `stopEvery` stand for setInterval / clearInterval.
export function guardPlayer(audio, { stallMs = STALL_MS, every = setInterval, stopEvery = clearInterval } = {}) {
  const period = stallMs / CHECKS_PER_STALL;
  let last = { time: audio.currentTime, loaded: loadedEnd(audio) };
  let still = 0;
  const check = () => {
    const now = { time: audio.currentTime, loaded: loadedEnd(audio) };
    const moved = now.time !== last.time || now.loaded !== last.loaded;
    last = now;
    if (moved || audio.paused || audio.ended || audio.seeking || audio.error) {
      still = 0;
      return;
    }
    still += period;
    if (still < stallMs) return;
    still = 0;
    audio.load();
    audio.currentTime = now.time;
    audio.play().catch(() => {});
  };
  const timer = every(check, period);
  return () => {
    stopEvery(timer);
    audio.pause();
    audio.removeAttribute("src");
    audio.load();
  };
}
