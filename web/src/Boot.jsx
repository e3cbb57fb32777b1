// The Boot screen: asks for the start plan, lets the user choose when no choice is saved, runs the
// preparation while showing its progress, and reports ready once it has succeeded.
import { useEffect, useRef, useState } from "react";
import logo from "./assets/logo-on-dark.png";
import {
  addLogLine,
  barWidth,
  bootLine,
  INITIAL_PROGRESS,
  shownLogLine,
  typewriterStep,
  TYPEWRITER_START,
  TYPEWRITER_WORDS,
} from "./boot.js";
import { bootPlan, prepareLocalRuntime } from "./commands.js";
import { errorText } from "./format.js";
import { useI18n } from "./i18n.js";
import { useWhileOpen } from "./open.js";
import { listenEvent } from "./shell.js";
import { Button, Caption } from "./ui.jsx";

// `onRecording` gets the recording that runs as the page starts (boot_plan's `recording`, null for
// none or when the plan cannot be had); the plan is asked once `listening` has settled, so what the
// program tells after its answer reaches the page.
export function BootScreen({ onReady, onRecording = () => {}, listening = null }) {
  const { t, locale } = useI18n();
  const [plan, setPlan] = useState("loading");
  const [progress, setProgress] = useState(INITIAL_PROGRESS);
  const [lines, setLines] = useState([]);
  const [failure, setFailure] = useState("");
  const [attempt, setAttempt] = useState(0);
  // Event handlers outlive a render: they read the current texts and ready report through refs.
  const tRef = useRef(t);
  tRef.current = t;
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const reported = useRef(false);
  // Set once the user has made the choice on this screen: each of its runs also saves the language
  // shown. The settings hold "en" until a language is saved, and opening Settings makes the saved
  // one the page's: a first run on a Spanish system would otherwise turn English for good at the
  // tour's Settings steps. The preparation saves it with the choice, in one save: saved apart,
  // before it, the settings file would exist and the preparation would not see a first start.
  const chosen = useRef(false);
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const whileOpen = useWhileOpen();

  useEffect(() => {
    Promise.resolve(listening)
      .then(() => bootPlan())
      .then(
        whileOpen((answer) => {
          setPlan(answer.needsChoice ? "ask" : answer.summaries === true);
          onRecording(answer.recording ?? null);
        }),
      )
      .catch(
        whileOpen(() => {
          setPlan("ask");
          onRecording(null);
        }),
      );
  }, []);

  // One preparation run per plan and per retry. Runs share the program's files, so a run's
  // subscription is released before the next one starts, and a released run's answer is ignored.
  useEffect(() => {
    if (typeof plan !== "boolean") return undefined;
    let live = true;
    setFailure("");
    const events = listenEvent("bootstrap", (payload) => {
      setProgress(payload);
      setLines((old) => addLogLine(old, payload.phase, bootLine(payload, tRef.current)));
    });
    // Sent only once subscribed, so the run's first events are not lost. No time limit: the
    // downloads take as long as they take.
    const shownLocale = chosen.current ? localeRef.current : undefined;
    events.ready
      .then(() => (live ? prepareLocalRuntime(plan, shownLocale).then(() => true) : false))
      .then(
        (done) => {
          if (!live || !done || reported.current) return;
          reported.current = true;
          onReadyRef.current();
        },
        (e) => {
          if (live) setFailure(errorText(e));
        },
      );
    return () => {
      live = false;
      events.release();
    };
  }, [plan, attempt]);

  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-4 px-6 py-8">
      <img src={logo} alt="Quenlivar" className="h-auto" style={{ width: "min(420px, 86vw)" }} />
      <Typewriter />
      {plan === "ask" ? (
        <Choice
          t={t}
          onChoose={(value) => {
            chosen.current = true;
            setPlan(value);
          }}
        />
      ) : (
        <Progress
          t={t}
          progress={progress}
          lines={lines}
          failure={failure}
          onRetry={() => setAttempt((n) => n + 1)}
          // A run with notes that failed may fail at every start (no network for the engine):
          // the user can go on without notes, which the preparation then saves as the choice.
          onWithoutNotes={plan === true ? () => setPlan(false) : null}
        />
      )}
    </div>
  );
}

function Typewriter() {
  const [state, setState] = useState(TYPEWRITER_START);
  useEffect(() => {
    const { delay, next } = typewriterStep(state);
    const timer = setTimeout(() => setState(next), delay);
    return () => clearTimeout(timer);
  }, [state]);
  return (
    <div className="text-center font-display">
      <p className="text-xl text-foreground sm:text-2xl">Private AI meeting transcription</p>
      <p aria-hidden="true" className="min-h-7 text-lg text-primary" data-boot="typewriter">
        {TYPEWRITER_WORDS[state.word].slice(0, state.shown)}
        <span className="animate-pulse">|</span>
      </p>
    </div>
  );
}

function Choice({ t, onChoose }) {
  const options = [
    [false, "modeTranscript", "modeTranscriptHelp"],
    [true, "modeNotes", "modeNotesHelp"],
  ];
  return (
    <section className="flex w-full max-w-lg flex-col gap-3" aria-labelledby="boot-mode-title">
      <Caption id="boot-mode-title">{t("modeTitle")}</Caption>
      {options.map(([value, title, help]) => (
        <button
          key={title}
          type="button"
          className="flex cursor-pointer flex-col gap-1 rounded-box border border-border bg-card p-4 text-left transition-colors hover:border-primary"
          onClick={() => onChoose(value)}
        >
          <span className="font-medium">{t(title)}</span>
          <span className="text-sm text-muted-foreground">{t(help)}</span>
        </button>
      ))}
    </section>
  );
}

function Progress({ t, progress, lines, failure, onRetry, onWithoutNotes }) {
  const failed = failure !== "";
  const width = barWidth(progress.percent, failed);
  const shown = lines.length > 0 ? lines.map(shownLogLine) : [bootLine(progress, t)];
  return (
    <>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={width ?? undefined}
        data-sliding={width === null}
        className="relative h-2 w-[300px] max-w-[80vw] overflow-hidden rounded-full bg-foreground/15"
      >
        {/* Keyed apart, so the sliding fill is never animated into the anchored one. */}
        {width === null ? (
          <div key="slide" className="absolute inset-y-0 w-2/5 animate-slide rounded-full bg-primary" />
        ) : (
          <div
            key="fill"
            className="h-full rounded-full bg-primary transition-[width] duration-400 ease-[ease]"
            style={{ width: `${width}%` }}
          />
        )}
      </div>
      <p className="h-6 font-display leading-6 text-primary" data-boot="percent">
        {!failed && progress.percent >= 0 ? `${progress.percent}%` : ""}
      </p>
      <ul
        role="log"
        className="max-h-40 w-full max-w-lg overflow-y-auto rounded-box border border-border bg-card px-4 py-2 font-display text-xs leading-6 text-muted-foreground"
      >
        {shown.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
      {failed && (
        <div role="alert" className="flex w-full max-w-lg flex-col items-center gap-2 text-center">
          <p className="text-sm">{t("bootFailed")}</p>
          <p className="text-xs text-destructive" data-boot="failure">
            {failure}
          </p>
          <div className="flex flex-wrap justify-center gap-2">
            <Button variant="filled" onClick={onRetry}>
              {t("retry")}
            </Button>
            {onWithoutNotes && (
              <Button variant="outlined" onClick={onWithoutNotes}>
                {t("modeTranscript")}
              </Button>
            )}
          </div>
        </div>
      )}
    </>
  );
}
