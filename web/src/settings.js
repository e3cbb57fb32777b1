// The Settings view's rules that need no screen: the notes-model list, the download line and the
// card it belongs under, the order of saves, which screen the view shows, and how answers and
// events change the view's state.
import { errorText } from "./format.js";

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

// A command's answer as a value: {ok: true, value} or {ok: false, error}.
export const outcomeOf = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );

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
      const run = outcomeOf(tail.then(() => send(record)));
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

// The view as it opens: nothing read yet, a load under way inside the program's window.
export const initialSettingsState = (inShell) => ({
  shown: null, // the settings record the cards show
  inventory: null,
  engineStatus: { running: false, version: "" },
  engineModels: [],
  // The notice (a text key) and the running download are kept as what they are, not as text, so
  // they follow a change of language.
  notice: "",
  error: "",
  download: null,
  loading: inShell,
  // What this view has started and not yet seen answered: a second run over the same files is
  // never started from here.
  whisperRunning: {},
  speakersRunning: false,
  preparing: false,
});

// The failure of an outcome as the error line, or the line as it was after a success.
const errorAfter = (state, outcome) => (outcome.ok ? state.error : errorText(outcome.error));

// The program's record after the newest save's answer; an older answer or a failure leaves it.
const shownAfter = (state, outcome) => (outcome.newest && outcome.ok ? outcome.value : state.shown);

// The view's state after an answer, an event or a change made by the user. Outcomes are those of
// `outcomeOf`; the save chain's also say whether they are the newest.
export function settingsReducer(state, action) {
  const { outcome } = action;
  switch (action.type) {
    case "load":
      return { ...state, loading: true };
    // A load's three answers; `settings` is null when a save made meanwhile holds a newer record.
    case "read":
      return { ...state, shown: action.settings ?? state.shown, inventory: action.inventory, engineStatus: action.status };
    case "engine-models":
      return { ...state, engineModels: action.list };
    case "loaded":
      return { ...state, error: "", loading: false };
    case "load-failed":
      return { ...state, error: errorText(action.error), loading: false };
    case "inventory":
      return { ...state, inventory: action.inventory };
    // A change shows at once; its save's answer then shows the program's record.
    case "changed":
      return { ...state, shown: action.settings };
    case "saved":
      if (!outcome.newest) return state;
      return outcome.ok ? { ...state, shown: outcome.value, notice: "", error: "" } : { ...state, error: errorAfter(state, outcome) };
    // The notes switch shows the program's answer rather than the press, and is held while notes
    // are being prepared.
    case "notes-switched":
      return action.on ? { ...state, preparing: true } : state;
    case "notes-saved":
      return { ...state, shown: shownAfter(state, outcome) };
    case "preparing":
      return { ...state, notice: "bootModel" };
    case "prepared":
      return { ...state, preparing: false, notice: "" };
    case "prepare-failed":
      return { ...state, notice: "", error: errorText(action.error) };
    // The save that turned notes that could not be prepared back off: the switch is free again.
    case "notes-off-saved":
      return { ...state, preparing: false, shown: shownAfter(state, outcome) };
    case "download-event":
      return { ...state, download: downloadFromEvent(action.event, action.payload) };
    case "whisper-started":
      return { ...state, whisperRunning: { ...state.whisperRunning, [action.name]: true } };
    case "whisper-answered":
      return {
        ...state,
        whisperRunning: { ...state.whisperRunning, [action.name]: false },
        download: afterDownloadAnswered(state.download, "model-download", action.name),
        error: errorAfter(state, outcome),
      };
    case "speakers-started":
      return { ...state, notice: "speakersDownloading", speakersRunning: true };
    case "speakers-answered":
      return {
        ...state,
        speakersRunning: false,
        download: afterDownloadAnswered(state.download, "model-download", "speakers"),
        notice: "",
        error: errorAfter(state, outcome),
      };
    case "pull-answered":
      return {
        ...state,
        download: afterDownloadAnswered(state.download, "model-pull", action.name),
        error: errorAfter(state, outcome),
      };
    default:
      return state;
  }
}
