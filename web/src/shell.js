// The page's one road to the program. Nothing else in the page touches the bridge object that the
// program's window puts into the page before any page script runs.

const bridge = () => globalThis.window?.__QUENLIVAR__;

// True when the page runs in the program's window (the bridge object is present).
export function isInShell() {
  return bridge() !== undefined;
}

// Calls a program command. Resolves with its JSON result (null for "nothing"); rejects with the
// error value as it comes: a plain text.
export function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

// Subscribes to a program event; resolves with the function that ends the subscription. The
// handler gets the payload only.
export function listenEvent(name, handler) {
  return bridge().listen(name, handler);
}

// The address under which the page can load a file of the data folder (a recording).
export function assetUrl(path) {
  return bridge().convertFileSrc(path);
}

const AUDIO_EXTENSIONS = [
  "wav", "wave", "mp3", "mpga", "mpeg", "m4a", "mp4", "aac", "ogg", "oga", "flac", "opus", "webm",
];

// The native file-open dialog for one audio file; resolves with its path, or null when cancelled.
export function openAudioFile(title) {
  return bridge().dialog.open({
    title,
    multiple: false,
    directory: false,
    filters: [{ name: "Audio", extensions: AUDIO_EXTENSIONS }],
  });
}
