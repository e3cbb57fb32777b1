// The Settings view: the languages, the Whisper model, the speaker tools, notes on or off with the
// local engine and its model, and the logs and recordings folders. Every change is saved at once.
import { useEffect, useId, useReducer, useRef, useState } from "react";
import {
  aiEnsureModel, aiListModels, aiStatus, downloadWhisperModel, ensureSpeakers, getSettings, modelInventory,
  openLogsFolder, openRecordingsFolder, prepareLocalRuntime, setSettings,
} from "./commands.js";
import { useI18n } from "./i18n.js";
import { useWhileOpen } from "./open.js";
import {
  downloadLines, initialSettingsState, notesModelChoices, outcomeOf, saveChain, settingsReducer, settingsScreen,
} from "./settings.js";
import { isInShell, listenEvent } from "./shell.js";
import { Button, Switch } from "./ui.jsx";

// Fixed literals: a language is named in its own language, whatever the page speaks.
const LOCALES = [
  ["en", "English"],
  ["es", "Español"],
];
const TRANSCRIPT_LANGUAGES = [["auto", "Auto"], ...LOCALES];
const WHISPER_MODELS = [
  ["small", "modelSmall", "modelSmallHelp"],
  ["base", "modelBase", "modelBaseHelp"],
];

export function SettingsView({ onLocale }) {
  const { t } = useI18n();
  const [inShell] = useState(isInShell);
  const [state, dispatch] = useReducer(settingsReducer, inShell, initialSettingsState);
  const { shown, inventory, engineStatus, engineModels, notice, error, download, loading } = state;
  const whileOpen = useWhileOpen();
  const onLocaleRef = useRef(onLocale);
  onLocaleRef.current = onLocale;
  const [chain] = useState(() => saveChain(setSettings));
  // The record the newest save carries: the next change builds on it, so no change is lost to an
  // answer that has not arrived yet.
  const latest = useRef(null);

  const load = () => {
    if (!inShell) return;
    dispatch({ type: "load" });
    const savesBefore = chain.made;
    Promise.all([getSettings(), modelInventory(), aiStatus()])
      .then(
        whileOpen(([settings, models, status]) => {
          // A save made meanwhile holds a newer record than this answer may.
          const current = chain.made === savesBefore && chain.outstanding === 0;
          if (current) {
            latest.current = settings;
            onLocaleRef.current(settings.locale);
          }
          dispatch({ type: "read", settings: current ? settings : null, inventory: models, status });
          return status.running ? aiListModels().catch(() => []) : null;
        }),
      )
      .then(
        whileOpen((list) => {
          if (list) dispatch({ type: "engine-models", list });
          dispatch({ type: "loaded" });
        }),
      )
      .catch(whileOpen((e) => dispatch({ type: "load-failed", error: e })));
  };

  useEffect(() => {
    load();
    if (!inShell) return undefined;
    const downloads = listenEvent("model-download", (payload) => {
      dispatch({ type: "download-event", event: "model-download", payload });
      if (payload.done) {
        modelInventory().then(
          whileOpen((models) => dispatch({ type: "inventory", inventory: models })),
          () => {},
        );
      }
    });
    const pulls = listenEvent("model-pull", (payload) => dispatch({ type: "download-event", event: "model-pull", payload }));
    return () => {
      downloads.release();
      pulls.release();
    };
  }, []); // once per opening of the view

  const save = (change) => {
    const record = { ...latest.current, ...change };
    latest.current = record;
    dispatch({ type: "changed", settings: record });
    onLocaleRef.current(record.locale);
    chain.save(record).then(
      whileOpen((outcome) => {
        if (outcome.newest && outcome.ok) latest.current = outcome.value;
        dispatch({ type: "saved", outcome });
      }),
    );
  };

  // The notes switch saves through the same line as every other change, shows the program's
  // answer rather than the press, and sends the preparation only once its save has answered:
  // both write settings.json.
  const switchNotes = (on) => {
    const before = latest.current.summaries;
    latest.current = { ...latest.current, summaries: on };
    dispatch({ type: "notes-switched", on });
    chain.save(latest.current).then((outcome) => {
      whileOpen(() => {
        if (outcome.newest) latest.current = outcome.ok ? outcome.value : { ...latest.current, summaries: before };
        dispatch({ type: "notes-saved", outcome });
      })();
      if (!on) return;
      whileOpen(dispatch)({ type: "preparing" });
      prepareLocalRuntime(true).then(
        whileOpen(() => {
          dispatch({ type: "prepared" });
          load();
        }),
        whileOpen((e) => {
          dispatch({ type: "prepare-failed", error: e });
          // Notes that could not be prepared go back to off, and are saved so: left on, every
          // start would run the failing preparation again before the library opens.
          latest.current = { ...latest.current, summaries: false };
          chain.save(latest.current).then(
            whileOpen((off) => {
              // Otherwise the preparation stored notes on; that is what the program holds.
              if (off.newest) latest.current = off.ok ? off.value : { ...latest.current, summaries: true };
              dispatch({ type: "notes-off-saved", outcome: off });
            }),
          );
        }),
      );
    });
  };

  // A download's end is not always reported by an event (a failure, a cut stream), so its answer
  // also ends the line that still shows it; a failed run's notice goes with it.
  const downloadWhisper = (name) => {
    dispatch({ type: "whisper-started", name });
    outcomeOf(downloadWhisperModel(name)).then(whileOpen((outcome) => dispatch({ type: "whisper-answered", name, outcome })));
  };

  const downloadSpeakers = () => {
    dispatch({ type: "speakers-started" });
    outcomeOf(ensureSpeakers()).then(
      whileOpen((outcome) => {
        dispatch({ type: "speakers-answered", outcome });
        if (outcome.ok) load();
      }),
    );
  };

  const pullModel = (name) => {
    outcomeOf(aiEnsureModel(name)).then(whileOpen((outcome) => dispatch({ type: "pull-answered", name, outcome })));
  };

  const screen = settingsScreen({ inShell, ...state });
  if (screen === "outside") {
    return (
      <Column>
        <div className="flex flex-col gap-1 rounded-box border border-border p-4">
          <p className="font-medium">{t("shellTitle")}</p>
          <p className="text-muted-foreground">{t("shellBody")}</p>
        </div>
      </Column>
    );
  }
  if (screen === "loading") {
    return (
      <Column>
        <p className="text-sm text-muted-foreground">{t("loadingLibrary")}</p>
      </Column>
    );
  }

  const lines = downloadLines(download, t);
  return (
    <Column>
      <h1 className="font-display text-4xl">{t("settingsTitle")}</h1>
      {error && (
        <div role="alert" className="rounded-field border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm">
          {error}
        </div>
      )}
      {notice && (
        <p className="rounded-field bg-secondary px-3 py-2 text-sm text-secondary-foreground" data-settings="notice">
          {t(notice)}
        </p>
      )}
      {screen === "cards" && (
        <>
          <Card title={t("language")} tour="settings-language">
            <Choices options={LOCALES} current={shown.locale} onChoose={(locale) => save({ locale })} />
          </Card>

          <Card title={t("transcriptLanguage")} tour="settings-transcript">
            <Help size="sm">{t("transcriptAutoHelp")}</Help>
            <Choices
              options={TRANSCRIPT_LANGUAGES}
              current={shown.transcriptLanguage}
              onChoose={(transcriptLanguage) => save({ transcriptLanguage })}
            />
          </Card>

          <Card title={t("whisperModel")}>
            {WHISPER_MODELS.map(([name, title, help]) => {
              const present = inventory?.[name] === true;
              return (
                <div key={name} className="flex flex-wrap items-center justify-between gap-3 rounded-box border border-border p-3" data-model={name}>
                  <div className="flex min-w-0 flex-1 basis-48 flex-col gap-0.5">
                    <span className="text-sm font-medium">{t(title)}</span>
                    <span className="text-xs text-muted-foreground">{t(help)}</span>
                    <span className="text-xs">{t(present ? "onThisPc" : "notDownloaded")}</span>
                  </div>
                  <div className="flex gap-2">
                    <Button
                      variant={shown.whisperModel === name ? "filled" : "outlined"}
                      aria-pressed={shown.whisperModel === name}
                      onClick={() => save({ whisperModel: name })}
                    >
                      {t(title)}
                    </Button>
                    {!present && (
                      <Button variant="outlined" disabled={state.whisperRunning[name] === true} onClick={() => downloadWhisper(name)}>
                        {t("download")}
                      </Button>
                    )}
                  </div>
                </div>
              );
            })}
            {lines.whisper && <Help size="sm">{lines.whisper}</Help>}
            {inventory?.whisperReady !== true && <Help size="sm">{t("notDownloaded")}</Help>}
          </Card>

          <Card title={t("speakers")}>
            <Help>{t("speakersHelp")}</Help>
            {lines.speakers && <Help size="sm">{lines.speakers}</Help>}
            <p className="text-sm">{t(inventory?.speakersReady === true ? "speakersReady" : "notDownloaded")}</p>
            {inventory?.speakersReady !== true && (
              <div>
                <Button variant="outlined" disabled={state.speakersRunning} onClick={downloadSpeakers}>
                  {t("download")}
                </Button>
              </div>
            )}
          </Card>

          <Card title={t("sidecar")}>
            <NotesSwitch
              t={t}
              on={shown.summaries === true}
              disabled={loading || state.preparing}
              onChange={switchNotes}
            />
            {shown.summaries === true && (
              <>
                <p className="text-sm" data-settings="engine">
                  {engineStatus.running
                    ? t("sidecarOn") + (engineStatus.version ? ` · ${engineStatus.version}` : "")
                    : t("sidecarOff")}
                </p>
                <ModelSelect
                  label={t("llmModel")}
                  names={notesModelChoices(engineModels, shown.llmModel)}
                  current={shown.llmModel}
                  onChoose={(llmModel) => save({ llmModel })}
                />
                <div>
                  <Button variant="outlined" onClick={() => pullModel(shown.llmModel)}>
                    {t("pullModel")}
                  </Button>
                </div>
              </>
            )}
          </Card>

          <FolderCard title={t("logsFolder")} open={openLogsFolder} label={t("openLogs")} help={t("logsHelp")} />
          <FolderCard
            title={t("dataFolder")}
            open={openRecordingsFolder}
            label={t("openFolder")}
            help={t("privacy")}
          />
        </>
      )}
    </Column>
  );
}

function Column({ children }) {
  return <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-6">{children}</div>;
}

function Card({ title, tour, children }) {
  const id = useId();
  return (
    <section
      aria-labelledby={id}
      data-tour={tour}
      className="flex flex-col gap-3 rounded-card border border-border bg-card p-5"
    >
      <h2 id={id} className="font-display text-2xl">
        {title}
      </h2>
      {children}
    </section>
  );
}

// A folder the system's file manager opens; whether the opener works or fails, nothing shows.
function FolderCard({ title, open, label, help }) {
  return (
    <Card title={title}>
      <div>
        <Button variant="outlined" onClick={() => open().catch(() => {})}>
          {label}
        </Button>
      </div>
      <Help size="sm">{help}</Help>
    </Card>
  );
}

function Help({ size = "xs", children }) {
  return <p className={`${size === "sm" ? "text-sm" : "text-xs"} text-muted-foreground`}>{children}</p>;
}

// A row of buttons, one per value; the current one filled.
function Choices({ options, current, onChoose }) {
  return (
    <div className="flex flex-wrap gap-2">
      {options.map(([value, label]) => (
        <Button
          key={value}
          variant={current === value ? "filled" : "outlined"}
          aria-pressed={current === value}
          onClick={() => onChoose(value)}
        >
          {label}
        </Button>
      ))}
    </div>
  );
}

function NotesSwitch({ t, on, disabled, onChange }) {
  const id = useId();
  return (
    <div className="flex items-center justify-between gap-4 rounded-box border border-border p-3">
      <div className="flex flex-col gap-0.5">
        <label htmlFor={id} className="text-sm font-medium">
          {t("modeNotes")}
        </label>
        <span className="text-xs text-muted-foreground">{t("modeNotesHelp")}</span>
      </div>
      <Switch id={id} checked={on} disabled={disabled} onCheckedChange={onChange} />
    </div>
  );
}

function ModelSelect({ label, names, current, onChoose }) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-sm text-muted-foreground">
        {label}
      </label>
      <select
        id={id}
        value={current}
        onChange={(e) => onChoose(e.target.value)}
        className="h-10 rounded-field border border-border bg-card px-3 text-sm"
      >
        {names.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
    </div>
  );
}
