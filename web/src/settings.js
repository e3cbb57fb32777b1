// The Settings view's rules that need no screen: the notes-model list, the download line and the
// card it belongs under, the order of saves, and which screen the view shows.

// Offered whatever the engine holds, in this order.
export const NOTES_MODELS = ["qwen2.5:7b-instruct-q4_K_M", "qwen2.5:3b-instruct"];

// The notes-model list: the fixed choices, the engine's models in its order, then the current
// model; each name once.
export function notesModelChoices(engineModels, current) {
  return [...new Set([...NOTES_MODELS, ...engineModels.map((m) => m.name), current])];
}

// The running download as the view keeps it: which event reported it, its name and percentage;
// null once the event reports it done. The text is built at render time (downloadLines), so a
// change of language also changes the label.
export function downloadFromEvent(event, { name, pct, done }) {
  return done ? null : { event, name, pct };
}

// The running download, after a command that started one has answered: cleared when it still
// shows that download, whose end the events may never report (a failure or a cut stream).
export function afterDownloadAnswered(download, event, name) {
  return download && download.event === event && download.name === name ? null : download;
}

// The progress line under each card: a speaker-tools download under the speaker card, any other
// under the Whisper card; "" where nothing runs.
export function downloadLines(download, t) {
  const lines = { whisper: "", speakers: "" };
  if (!download) return lines;
  const label = download.event === "model-download" && download.name === "speakers" ? t("speakers") : download.name;
  const line = `${label} ${download.pct}%`;
  lines[line.startsWith(t("speakers")) ? "speakers" : "whisper"] = `${t("downloading")} ${line}`;
  return lines;
}

// What the view shows: the notice for an ordinary browser tab, the loading text, the title with
// the error of a first load that failed (there is nothing to show it over), or the cards.
export function settingsScreen({ inShell, loading, shown, error }) {
  if (!inShell) return "outside";
  if (loading) return "loading";
  if (!shown) return error ? "failed" : "loading";
  return "cards";
}

// The view's saves in one line: each waits for the answer to the one before, so the program
// writes the records in the order the user made them, and only the newest one's outcome is worth
// showing (each record holds every earlier change). `save` resolves with {ok, value} or
// {ok: false, error}, and `newest` tells whether no later save has been made since.
export function saveChain(send) {
  let tail = Promise.resolve();
  let made = 0;
  let outstanding = 0;
  return {
    save(record) {
      const ticket = ++made;
      outstanding += 1;
      const run = tail.then(() => send(record)).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      );
      tail = run;
      return run.then((outcome) => {
        outstanding -= 1;
        return { ...outcome, newest: ticket === made };
      });
    },
    // Counts the saves made so far; a load compares it to know whether a save came in between.
    get made() {
      return made;
    },
    get outstanding() {
      return outstanding;
    },
  };
}
