// The Meeting view: one meeting's date, length and language, playback, the captioned transcript
// and the notes, with export, copy, transcribe again, retry and delete. It follows the meeting's
// processing live and, when it opens, hands a meeting that still needs work to processing.
// Everything it shows of the meeting came from outside and is rendered as text only.
import { useEffect, useReducer, useRef, useState } from "react";
import { deleteMeeting, exportMeeting, getMeeting, getSettings, startProcessing, summarizeMeeting } from "./commands.js";
import { errorText, formatDateTime, formatDuration } from "./format.js";
import { useI18n } from "./i18n.js";
import {
  asText, errorDisplay, errorShown, initialMeetingState, meetingReducer, mergeSegments, needsProcessing, notesShown,
  progressPanel, retryKind, transcriptForCopy, transcriptRows, wantsNotes,
} from "./meeting.js";
import { useWhileOpen } from "./open.js";
import { guardPlayer } from "./player.js";
import { assetUrl, isInShell, listenEvent } from "./shell.js";
import { fill } from "./texts.js";
import { Button, onPageClock } from "./ui.jsx";

const EVENTS = ["meeting-updated", "transcribe-progress", "diarize-progress", "summary-token", "summary-status"];
const COPIED_MS = 1500;

// Each meeting id gets a view of its own: nothing of another meeting's state carries over.
// `deleted`: the meetings deleted through this page (deletedMeetings), kept out of the Library.
export function MeetingView({ meetingId, onBack, deleted }) {
  return <MeetingBody key={meetingId} meetingId={meetingId} onBack={onBack} deleted={deleted} />;
}

function MeetingBody({ meetingId, onBack, deleted }) {
  const { t } = useI18n();
  const inShell = isInShell();
  const [state, dispatch] = useReducer(meetingReducer, meetingId, (id) => ({
    ...initialMeetingState(id),
    loading: inShell,
  }));
  const [notesSetting, setNotesSetting] = useState(undefined);
  const whileOpen = useWhileOpen();
  const commands = useCommands(meetingId, dispatch, whileOpen);

  useEffect(() => {
    if (!inShell) return undefined;
    const { track } = commands;
    const subscriptions = EVENTS.map((name) =>
      listenEvent(name, (payload) => {
        if (name === "meeting-updated") track(payload);
        dispatch({ type: name, payload });
      }),
    );
    // The first command goes out once every subscription is in place, so no event it causes is lost.
    const first = whileOpen(() => open(commands));
    Promise.all(subscriptions.map((s) => s.ready)).then(first, first);
    return () => {
      for (const s of subscriptions) s.release();
    };
  }, []);

  const status = state.meeting?.status;
  useEffect(() => {
    if (!inShell) return undefined;
    let alive = true;
    getSettings().then(
      (settings) => alive && setNotesSetting(settings?.summaries),
      () => alive && setNotesSetting(undefined),
    );
    return () => {
      alive = false;
    };
  }, [meetingId, status]);

  const [copiedKey, copy] = useCopied();

  if (state.loading && !state.meeting) {
    return <p className="text-sm text-muted-foreground">{t("loadingMeeting")}</p>;
  }
  if (!state.meeting) {
    const text = inShell ? errorDisplay(state.meetingError, t) || t("libraryError") : t("shellBody");
    return (
      <div role="alert" className="flex flex-col items-start gap-3 rounded-box border border-destructive/40 p-4">
        <p className="text-sm [overflow-wrap:anywhere]">{text}</p>
        <Button variant="outlined" onClick={onBack}>
          {t("navLibrary")}
        </Button>
      </div>
    );
  }
  return (
    <Shown
      state={state}
      notesSetting={notesSetting}
      commands={commands}
      copiedKey={copiedKey}
      copy={copy}
      onBack={onBack}
      deleted={deleted}
    />
  );
}

// The commands whose answers change the view. An answer is applied only while the view is open
// (`whileOpen`), and its meeting only when no `meeting-updated` of this meeting arrived after the
// command went out: the update is then the newer word (a run may finish before the command that
// started it has answered).
function useCommands(meetingId, dispatch, whileOpen) {
  const ref = useRef(null);
  if (ref.current) return ref.current;
  const updates = { count: 0, latest: null };
  const track = (payload) => {
    if (payload !== null && typeof payload === "object" && payload.id === meetingId) {
      updates.count += 1;
      updates.latest = payload;
    }
  };
  // The answer's meeting, or null when an update came after `since`.
  const fresh = (meeting, since) => (updates.count === since ? meeting : null);
  // Sends a command that may settle the meeting (`send` sends it); `quiet` failures show nothing.
  const settle = (send, { clear = [], clearStreamed = false, quiet = false } = {}) => {
    dispatch({ type: "sent", clear });
    const since = updates.count;
    return send().then(
      whileOpen((meeting) => dispatch({ type: "answered", meeting: fresh(meeting, since), clearStreamed })),
      whileOpen((e) => dispatch({ type: "answered", error: quiet ? undefined : errorText(e) })),
    );
  };
  ref.current = {
    meetingId,
    dispatch,
    whileOpen,
    track,
    fresh,
    updates,
    settle,
    process: (force, options) => settle(() => startProcessing(meetingId, force), options),
    summarize: (options) => settle(() => summarizeMeeting(meetingId), options),
  };
  return ref.current;
}

// The opening steps: read the meeting, then hand it to processing when it still needs work.
function open(c) {
  const { meetingId, updates, dispatch, whileOpen } = c;
  const since = updates.count;
  const unreadable = (e) => {
    dispatch({ type: "unreadable", error: errorText(e) });
    // One more read: its meeting shows under the error box.
    const again = updates.count;
    getMeeting(meetingId).then(
      whileOpen((meeting) => dispatch({ type: "reread", meeting: c.fresh(meeting, again) ?? updates.latest })),
      () => {},
    );
  };
  const read = (meeting) => {
    const answered = c.fresh(meeting, since);
    dispatch({ type: "loaded", meeting: answered });
    const current = answered ?? updates.latest;
    if (needsProcessing(current)) {
      c.process(false);
      return;
    }
    getSettings().then(
      whileOpen((settings) => {
        const now = updates.count === since ? current : updates.latest;
        if (settings?.summaries === true && wantsNotes(now)) c.process(false, { quiet: true });
      }),
      () => {},
    );
  };
  getMeeting(meetingId).then(whileOpen(read), whileOpen(unreadable));
}

function useCopied() {
  const [copiedKey, setCopiedKey] = useState("");
  const timers = useRef(new Set());
  const latest = useRef(0);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  // Each copy starts its own timer; the label stays 1.5 s after the latest copy.
  const copy = (key, text) =>
    navigator.clipboard.writeText(text).then(
      () => {
        const ticket = ++latest.current;
        setCopiedKey(key);
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          if (latest.current === ticket) setCopiedKey("");
        }, COPIED_MS);
        timers.current.add(timer);
      },
      () => {},
    );
  return [copiedKey, copy];
}

// The exported text offered as a file named by the program; the address is released at once.
function offerDownload({ filename, text }) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function Shown({ state, notesSetting, commands, copiedKey, copy, onBack, deleted }) {
  const { t, locale } = useI18n();
  const { meeting } = state;
  const { meetingId } = commands;
  const entries = mergeSegments(meeting.segments);
  const rows = transcriptRows(entries, t);
  const notes = notesShown(state.streamedNotes, meeting);
  const forCopy = transcriptForCopy(entries, meeting);
  const wavPath = asText(meeting.wavPath);
  const source = wavPath !== "" ? assetUrl(wavPath) : "";
  const panel = progressPanel(meeting, state.transcribePct, state.separatingSpeakers);
  const error = errorShown(state);
  const retry = retryKind(meeting);
  const duration = Number(meeting.durationMs);
  const language = asText(meeting.language);

  const exportAs = (format) =>
    exportMeeting(meetingId, format).then(commands.whileOpen(offerDownload), () => {});
  // A user who has gone elsewhere meanwhile stays there; the meeting stays out of the Library they
  // open later all the same.
  const back = commands.whileOpen(() => onBack());
  const remove = () =>
    deleteMeeting(meetingId).then(
      () => {
        deleted.add(meetingId);
        back();
      },
      () => {},
    );
  const transcribeAgain = () =>
    commands.process(true, { clear: ["meetingError", "streamedNotes", "transcribePct"] });
  const onRetry = () =>
    retry === "process"
      ? commands.process(false, { clear: ["meetingError"] })
      : commands.summarize({ clear: ["meetingError", "streamedNotes"], clearStreamed: true });

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-col gap-4 sm:flex-row sm:items-start sm:justify-between">
        <div className="flex min-w-0 flex-col gap-1">
          <button type="button" onClick={onBack} className="self-start text-sm text-muted-foreground hover:text-foreground">
            {`← ${t("libraryTitle")}`}
          </button>
          <h1 className="font-display text-[1.875rem] leading-tight sm:text-[2.25rem]">
            {formatDateTime(meeting.createdMs, locale)}
          </h1>
          <p data-meeting="detail" className="text-sm text-muted-foreground [overflow-wrap:anywhere]">
            {`${formatDuration(Number.isFinite(duration) ? duration : 0)} · ${language}`}
          </p>
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="outlined" onClick={() => exportAs("md")}>
            {t("exportMd")}
          </Button>
          <Button variant="outlined" onClick={() => exportAs("txt")}>
            {t("exportTxt")}
          </Button>
          <Button variant="ghost" onClick={remove}>
            {t("delete")}
          </Button>
        </div>
      </div>

      {panel && (
        <div data-meeting="progress" className="flex flex-col gap-2 rounded-box border bg-card p-4">
          <p className="text-sm font-medium">
            {t(panel.key) + (panel.pct > 0 ? ` ${fill(t("transcribingPct"), "pct", panel.pct)}` : "")}
          </p>
          <p className="text-xs text-muted-foreground">{t("processingHint")}</p>
          <div className="h-2 w-full overflow-hidden rounded-full bg-secondary">
            <div
              data-meeting="bar"
              ref={panel.pulsing ? onPageClock : undefined}
              data-pulsing={panel.pulsing ? "" : undefined}
              className={`h-full rounded-full bg-primary ${panel.pulsing ? "animate-pulse" : ""}`}
              style={{ width: panel.width }}
            />
          </div>
        </div>
      )}

      {error !== "" && (
        <div role="alert" className="flex flex-col items-start gap-3 rounded-box border border-destructive/40 bg-destructive/10 p-4">
          <p className="text-sm [overflow-wrap:anywhere]">{errorDisplay(error, t)}</p>
          {retry && (
            <Button variant="outlined" onClick={onRetry}>
              {t("retry")}
            </Button>
          )}
        </div>
      )}

      {source !== "" && (
        <div data-meeting="playback" className="flex flex-col gap-2 rounded-box border bg-card p-4">
          <p className="caption">{t("play")}</p>
          <Player source={source} />
        </div>
      )}

      <div className="grid gap-6 lg:grid-cols-2">
        <section data-meeting="transcript" className="flex min-w-0 flex-col gap-4 rounded-card border bg-card p-5">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <h2 className="font-display text-2xl">{t("transcript")}</h2>
            <div className="flex flex-wrap gap-2">
              {wavPath !== "" && meeting.status !== "transcribing" && (
                <Button variant="ghost" onClick={transcribeAgain}>
                  {t("transcribeAgain")}
                </Button>
              )}
              <Button variant="ghost" disabled={forCopy === ""} onClick={() => copy("transcript", forCopy)}>
                {copiedKey === "transcript" ? t("copied") : t("copyTranscript")}
              </Button>
            </div>
          </div>
          {rows.length === 0 ? (
            <p className="text-sm text-muted-foreground [overflow-wrap:anywhere]">
              {asText(meeting.transcript) || t("transcriptEmpty")}
            </p>
          ) : (
            <ol className="flex flex-col gap-5">
              {rows.map((row, i) => (
                <li key={i} className="grid grid-cols-[4.5rem_minmax(0,1fr)]">
                  <span data-entry="time" className="text-sm text-muted-foreground tabular-nums">
                    {formatDuration(row.start)}
                  </span>
                  <div className="flex min-w-0 flex-col gap-1">
                    {row.caption !== null && (
                      <span data-entry="caption" className="text-xs font-medium text-primary">
                        {row.caption}
                      </span>
                    )}
                    <p data-entry="text" className="leading-relaxed [overflow-wrap:anywhere]">
                      {row.text}
                    </p>
                  </div>
                </li>
              ))}
            </ol>
          )}
        </section>

        <section data-meeting="notes" className="flex min-w-0 flex-col gap-4 rounded-card border bg-card p-5">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <h2 className="font-display text-2xl">{t("notes")}</h2>
            <Button variant="ghost" disabled={notes === ""} onClick={() => copy("notes", notes)}>
              {copiedKey === "notes" ? t("copied") : t("copyNotes")}
            </Button>
          </div>
          {notes !== "" ? (
            <pre data-entry="notes" className="font-sans whitespace-pre-wrap [overflow-wrap:anywhere]">
              {notes}
            </pre>
          ) : (
            <p className="text-sm text-muted-foreground">{notesSetting === false ? t("notesEmptyOff") : t("notesEmpty")}</p>
          )}
        </section>
      </div>
    </div>
  );
}

// The recording's player, watched while the view shows it and let go of when the view closes.
function Player({ source }) {
  const ref = useRef(null);
  useEffect(() => guardPlayer(ref.current), []);
  return <audio ref={ref} controls src={source} className="w-full" />;
}
