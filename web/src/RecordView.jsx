// The Record view: the sources, the record button with its clock and meter, and the import of an
// audio file. A running recording lives in the frame (useRecording), not in the view, so leaving
// the view never strands it: the view reopens on it with the clock running and a working Stop. So
// does a page shown again while a recording runs.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { bootPlan, importAudio, recorderStart, recorderStop } from "./commands.js";
import { errorText } from "./format.js";
import { useI18n } from "./i18n.js";
import {
  AT_REST, afterStopCheck, capturing, chosenPath, ENDED, followed, followRecorder, formatClock, IMPORT_EXTENSIONS,
  levelFromRms, meterBars, NOTHING_RECORDING, recordSources, replayed, running, shownRecording, STOP_CHECK_MS,
  switchSource,
} from "./record.js";
import { isInShell, listenEvent, openFileDialog } from "./shell.js";
import { Button, Caption, Switch } from "./ui.jsx";

// The state of a recording that must outlive the Record view: its phase (idle, arming, recording,
// stopping), when it started, the two switches, the warning and error lines, when it stopped
// capturing, and the recording's file. The frame holds it; answers and the recorder's news that
// arrive while another view is shown still land here, so the view shows them when it opens.
// `onSaved` gets a stopped recording's meeting id. start() and stop() resolve with the failure
// text, "" on success.
//
// A page shown again while a recording runs (its process ended) learns it from boot_plan: the Boot
// screen hands the answer's `recording` to adopt(), and waits for `listening` before it asks, so the
// program's events after its answer are heard too. An answer settles after every event delivered
// with it has been handled, so the events before adopt() are kept and those of its recording are
// applied again over it.
export function useRecording(onSaved) {
  const [state, setState] = useState(AT_REST);
  const onSavedRef = useRef(onSaved);
  onSavedRef.current = onSaved;
  // The state as the latest change left it, also between a change and the render that shows it:
  // one delivery from the program may hold several events.
  const latest = useRef(AT_REST);
  const change = useCallback((next) => {
    latest.current = next(latest.current);
    setState(latest.current);
  }, []);
  const update = useCallback((fields) => change((s) => ({ ...s, ...fields })), [change]);

  // Until adopt(), what the program tells waits here (null afterwards).
  const early = useRef(isInShell() ? [] : null);
  const follow = useCallback(
    (message, now) => {
      let saved;
      change((s) => {
        const next = followRecorder(s, message, now);
        saved = next.saved;
        return next.state;
      });
      if (saved !== undefined) onSavedRef.current(saved);
    },
    [change],
  );
  const [listening] = useState(() => {
    let done;
    const ready = new Promise((resolve) => {
      done = resolve;
    });
    return { ready, done };
  });
  useEffect(() => {
    if (!isInShell()) {
      listening.done();
      return undefined;
    }
    const hear = (name) => (payload) => {
      const message = { name, payload };
      if (!followed(message)) return;
      if (early.current) early.current.push({ message, at: Date.now() });
      else follow(message, Date.now());
    };
    const events = ["recorder-event", "meeting-updated"].map((name) => listenEvent(name, hear(name)));
    Promise.all(events.map((e) => e.ready)).then(listening.done);
    return () => events.forEach((e) => e.release());
  }, [follow, listening]);

  // A stop another page sent is followed by asking the program until it has ended either way.
  const foreignStop = state.phase === "stopping" && !state.ownStop;
  useEffect(() => {
    if (!foreignStop || !isInShell()) return undefined;
    const timer = setInterval(() => {
      bootPlan().then(
        (answer) => change((s) => afterStopCheck(s, answer?.recording ?? null)),
        () => {},
      );
    }, STOP_CHECK_MS);
    return () => clearInterval(timer);
  }, [foreignStop, change]);

  const adopt = useCallback(
    (recording) => {
      const heard = early.current;
      if (heard === null) return; // once, as the page starts
      early.current = null;
      change(() => shownRecording(recording));
      for (const { message, at } of replayed(heard, (h) => h.message)) follow(message, at);
    },
    [change, follow],
  );

  const start = useCallback(
    async (sources) => {
      // Its start's warnings are told from now on.
      update({ phase: "arming", startWarning: "" });
      try {
        const path = await recorderStart(sources);
        // The recorder's `started` may have shown it already.
        change((s) =>
          s.phase === "arming" ? { ...s, phase: "recording", startedAt: Date.now(), path, capturing: sources } : s,
        );
        return "";
      } catch (e) {
        // A recording that began meanwhile (`started`) runs whatever this start answered.
        change((s) => (s.phase === "arming" ? { ...s, phase: "idle" } : s));
        return errorText(e);
      }
    },
    [change, update],
  );

  const stop = useCallback(async () => {
    update({ phase: "stopping", ownStop: true });
    try {
      const meeting = await recorderStop();
      update(ENDED);
      onSavedRef.current(meeting.id);
      return "";
    } catch (e) {
      const text = errorText(e);
      // The recorder holds no recording (it was replaced, or the recording ended with its own
      // error): no later Stop can succeed, so the recording is over.
      update(text === NOTHING_RECORDING ? ENDED : { phase: "recording", ownStop: false });
      return text;
    }
  }, [update]);

  // With no recording live, the view opens afresh: idle, both sources on, no warning, and no error
  // but that of a start or import that failed while another view was shown. It is shown once: the
  // view that closes at rest leaves nothing behind.
  const reopen = useCallback(() => {
    change((s) => (s.phase === "idle" ? { ...AT_REST, error: s.error } : s));
    return () => change((s) => (s.phase === "idle" ? AT_REST : s));
  }, [change]);

  return { ...state, update, start, stop, reopen, adopt, listening: listening.ready };
}

export function RecordView({ recording, onSaved }) {
  const { t } = useI18n();
  const inShell = isInShell();
  const [importing, setImporting] = useState(false);
  const [level, setLevel] = useState(0);
  const [elapsedMs, setElapsedMs] = useState(0);
  const { phase: recorderPhase, startedAt, captureEndedAt, micOn, systemOn, warning, error, update, start, stop, reopen } =
    recording;
  const setError = (text) => update({ error: text });
  const phase = importing ? "importing" : recorderPhase;
  const busy = phase === "arming" || phase === "stopping" || phase === "importing";

  useLayoutEffect(reopen, [reopen]);

  // The level only matters while the meter is shown; warnings and errors are the frame's.
  useEffect(() => {
    if (!inShell) return undefined;
    const events = listenEvent("recorder-event", (payload) => {
      if (payload?.event === "level") setLevel(levelFromRms(payload.rms));
    });
    return events.release;
  }, [inShell]);

  useEffect(() => {
    if (!running(phase) || startedAt === null) return undefined;
    const tick = () => setElapsedMs((captureEndedAt ?? Date.now()) - startedAt);
    tick();
    // A stop under way holds the clock where it stands (a page shown again meanwhile shows it too),
    // and a recording that stopped capturing holds it at the length recorded.
    if (phase === "stopping" || captureEndedAt !== null) return undefined;
    const timer = setInterval(tick, 200);
    return () => clearInterval(timer);
  }, [phase, startedAt, captureEndedAt]);

  const clearLines = () => update({ error: "", warning: "" });

  const onSwitch = (source, on) => {
    const next = switchSource({ micOn, systemOn }, source, on);
    if (next.refused) {
      setError(t("needSource"));
    } else {
      update({ ...next.switches, error: "" });
    }
  };

  const onRecord = async () => {
    clearLines();
    if (recorderPhase === "recording") {
      const failure = await stop();
      if (failure) setError(failure);
      if (!failure || failure === NOTHING_RECORDING) setLevel(0);
    } else {
      const failure = await start(recordSources(micOn, systemOn));
      if (failure) setError(failure);
    }
  };

  const onImport = async () => {
    clearLines();
    let path;
    try {
      path = chosenPath(
        await openFileDialog({
          multiple: false,
          title: t("importAudio"),
          filters: [{ name: "Audio", extensions: IMPORT_EXTENSIONS }],
        }),
      );
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (path === null) return;
    setImporting(true);
    try {
      const meeting = await importAudio(path);
      setImporting(false);
      onSaved(meeting.id);
    } catch (e) {
      setImporting(false);
      setError(errorText(e));
    }
  };

  const recordingNow = phase === "recording";
  const captures = capturing({ phase, captureEndedAt });
  // Stop and its passing label keep the look of the recording they end.
  const ending = running(phase);
  const label = { arming: "arming", stopping: "stopping", recording: "stop" }[phase] ?? "record";
  return (
    <div className="flex flex-col gap-6">
      {!inShell && (
        <div role="alert" className="rounded-box border border-destructive/40 bg-destructive/10 p-4">
          <p className="font-medium">{t("shellTitle")}</p>
          <p className="mt-1 text-sm text-muted-foreground">{t("shellBody")}</p>
        </div>
      )}
      <section className="flex flex-col gap-6 rounded-card border bg-card p-5 shadow-sm sm:p-8">
        <div data-tour="record-sources" className="grid gap-3 sm:grid-cols-2">
          <SourceRow
            label={t("sourceMic")}
            help={t("sourceMicHelp")}
            checked={micOn}
            disabled={!inShell || phase !== "idle"}
            onChange={(on) => onSwitch("mic", on)}
          />
          <SourceRow
            label={t("sourceSystem")}
            help={t("sourceSystemHelp")}
            checked={systemOn}
            disabled={!inShell || phase !== "idle"}
            onChange={(on) => onSwitch("system", on)}
          />
        </div>
        <div className="flex flex-col items-center gap-4">
          <div data-record="clock" className="font-display text-[3.75rem] leading-none tracking-tight tabular-nums sm:text-[4.5rem]">
            {formatClock(elapsedMs)}
          </div>
          <Caption data-record="caption" className="tracking-[0.18em]">{t(captures ? "recording" : "elapsed")}</Caption>
          <button
            type="button"
            data-tour="record-button"
            data-variant={ending ? "destructive" : "filled"}
            aria-pressed={recordingNow}
            disabled={!inShell || busy}
            onClick={onRecord}
            className={`flex size-28 shrink-0 cursor-pointer items-center justify-center rounded-full px-1.5 text-center text-base leading-tight font-medium tracking-tight transition-colors disabled:pointer-events-none disabled:opacity-50 ${
              ending
                ? "bg-destructive/15 text-destructive ring-2 ring-destructive/60 hover:bg-destructive/25"
                : "bg-primary text-primary-foreground hover:bg-primary/90"
            }`}
          >
            {t(label)}
          </button>
          {/* A recording that stopped capturing has no level to show: its meter stays dark. */}
          <Meter level={level} recording={captures} title={t("meter")} />
        </div>
        {warning !== "" && (
          <p data-record="warning" className="rounded-field bg-secondary px-3 py-2 text-sm text-secondary-foreground">
            {warning}
          </p>
        )}
        {error !== "" && (
          <p
            role="alert"
            data-record="error"
            className="rounded-field border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm"
          >
            {error}
          </p>
        )}
        {running(phase) && captureEndedAt !== null && (
          <p role="status" data-record="ended" className="rounded-field bg-secondary px-3 py-2 text-sm text-secondary-foreground">
            {t("captureEnded")}
          </p>
        )}
        <div className="flex flex-col items-center gap-3 text-center">
          <p className="text-sm text-muted-foreground">{t("emptyHint")}</p>
          <Button variant="outlined" disabled={!inShell || phase !== "idle"} onClick={onImport}>
            {t(phase === "importing" ? "importing" : "importAudio")}
          </Button>
          <p className="text-xs text-muted-foreground">{t("importAudioHelp")}</p>
        </div>
      </section>
    </div>
  );
}

function SourceRow({ label, help, checked, disabled, onChange }) {
  const id = useId();
  return (
    <div className="flex items-center justify-between gap-4 rounded-box border p-4">
      <div>
        <p id={id} className="text-sm font-medium">
          {label}
        </p>
        <p className="text-xs text-muted-foreground">{help}</p>
      </div>
      <Switch aria-labelledby={id} checked={checked} disabled={disabled} onCheckedChange={onChange} />
    </div>
  );
}

function Meter({ level, recording, title }) {
  return (
    <div aria-hidden="true" title={title} className="flex h-10 items-end gap-1">
      {meterBars(level, recording).map((bar, i) => (
        <span
          key={i}
          data-lit={bar.lit ? "" : undefined}
          className={`block w-[0.375rem] rounded-full ${bar.lit ? "bg-primary" : "bg-border"}`}
          style={{ height: `${bar.height}px` }}
        />
      ))}
    </div>
  );
}
