// The page's one road to the program. Nothing else in the page touches the bridge object that the
// program's window puts into the page before any page script runs. Outside the window (an ordinary
// browser tab) there is no bridge, and the views send nothing.

const bridge = () => globalThis.window?.__QUENLIVAR__;

// True when the page runs in the program's window (the bridge object is present).
export function isInShell() {
  return bridge() !== undefined;
}

// Calls a program command. Resolves with its JSON result (null for "nothing"); rejects with the
// error value as it comes: a plain text, which the views show unchanged.
export function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

// Subscribes to a program event; the handler gets the payload only. The registration completes
// later: `ready` settles once it is in place, so a caller that must not miss an early event waits
// for it before sending the command that causes the events. `release` ends the subscription at any
// time, also before the registration has completed: that one is then ended as soon as it
// completes, and no payload reaches the handler after `release`.
export function listenEvent(name, handler) {
  let released = false;
  let unlisten = null;
  const ready = Promise.resolve(
    bridge().listen(name, (payload) => {
      if (!released) handler(payload);
    }),
  ).then((stop) => {
    if (released) stop();
    else unlisten = stop;
  });
  const release = () => {
    if (released) return;
    released = true;
    if (unlisten) unlisten();
  };
  return { ready, release };
}

// The address under which the page can load a file of the data folder (a recording); "" when the
// shell cannot turn the path into one.
export function assetUrl(path) {
  try {
    return bridge().convertFileSrc(path, "asset");
  } catch {
    return "";
  }
}

// The native file-open dialog with the caller's options, passed on as they are. Resolves with the
// chosen path (a list of paths for several), or null when cancelled.
export function openFileDialog(options) {
  return bridge().dialog.open(options);
}
