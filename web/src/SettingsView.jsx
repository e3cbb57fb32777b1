// The Settings view: the languages, the Whisper model, the speaker tools, notes on or off with the
// local engine and its model, and the logs and recordings folders. Every change is saved at once.
import { useEffect, useId, useRef, useState } from "react";
import { errorText } from "./format.js";
import { useI18n } from "./i18n.js";
import {
  afterDownloadAnswered, downloadFromEvent, downloadLines, notesModelChoices, saveChain, settingsScreen,
} from "./settings.js";
import { invoke, isInShell, listenEvent } from "./shell.js";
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
  const [shown, setShown] = useState(null);
  const [inventory, setInventory] = useState(null);
  const [engineStatus, setEngineStatus] = useState({ running: false, version: "" });
  const [engineModels, setEngineModels] = useState([]);
  // The notice and the running download are kept as what they are, not as text, so they follow a
  // change of language.
  const [notice, setNotice] = useState("");
  const [error, setError] = useState("");
  const [download, setDownload] = useState(null);
  const [loading, setLoading] = useState(true);
  // What this view has started and not yet seen answered: a second run over the same files is
  // never started from here.
  const [whisperRunning, setWhisperRunning] = useState({});
  const [speakersRunning, setSpeakersRunning] = useState(false);
  const [preparing, setPreparing] = useState(false);

  const alive = useRef(true);
  const onLocaleRef = useRef(onLocale);
  onLocaleRef.current = onLocale;
  const [chain] = useState(() => saveChain((settings) => invoke("set_settings", { settings })));
  // The record the newest save carries: the next change builds on it, so no change is lost to an
  // answer that has not arrived yet.
  const latest = useRef(null);

  const load = async () => {
    if (!alive.current) return;
    if (!inShell) {
      setLoading(false);
      return;
    }
    setLoading(true);
    const savesBefore = chain.made;
    try {
      const [settings, models, status] = await Promise.all([
        invoke("get_settings"),
        invoke("model_inventory"),
        invoke("ai_status"),
      ]);
      if (!alive.current) return;
      // A save made meanwhile holds a newer record than this answer may.
      if (chain.made === savesBefore && chain.outstanding === 0) {
        latest.current = settings;
        setShown(settings);
        onLocaleRef.current(settings.locale);
      }
      setInventory(models);
      setEngineStatus(status);
      if (status.running) {
        const list = await invoke("ai_list_models").catch(() => []);
        if (alive.current) setEngineModels(list);
      }
      setError("");
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    if (alive.current) setLoading(false);
  };

  useEffect(() => {
    alive.current = true;
    load();
    if (!inShell) return undefined;
    const downloads = listenEvent("model-download", (payload) => {
      setDownload(downloadFromEvent("model-download", payload));
      if (payload.done) {
        invoke("model_inventory")
          .then((models) => alive.current && setInventory(models))
          .catch(() => {});
      }
    });
    const pulls = listenEvent("model-pull", (payload) => setDownload(downloadFromEvent("model-pull", payload)));
    return () => {
      alive.current = false;
      downloads.release();
      pulls.release();
    };
  }, []); // once per opening of the view

  const save = (change) => {
    const record = { ...latest.current, ...change };
    latest.current = record;
    setShown(record);
    onLocaleRef.current(record.locale);
    chain.save(record).then((outcome) => {
      if (!alive.current || !outcome.newest) return;
      if (outcome.ok) {
        latest.current = outcome.value;
        setShown(outcome.value);
        setNotice("");
        setError("");
      } else {
        setError(errorText(outcome.error));
      }
    });
  };

  // The notes switch saves through the same line as every other change, shows the program's
  // answer rather than the press, and sends the preparation only once its save has answered:
  // both write settings.json.
  const switchNotes = (on) => {
    const before = latest.current.summaries;
    latest.current = { ...latest.current, summaries: on };
    if (on) setPreparing(true);
    chain.save(latest.current).then((outcome) => {
      if (alive.current && outcome.newest) {
        if (outcome.ok) {
          latest.current = outcome.value;
          setShown(outcome.value);
        } else {
          latest.current = { ...latest.current, summaries: before };
        }
      }
      if (!on) return;
      if (alive.current) setNotice("bootModel");
      invoke("prepare_local_runtime", { summaries: true }).then(
        () => {
          if (!alive.current) return;
          setPreparing(false);
          setNotice("");
          load();
        },
        (e) => {
          if (!alive.current) return;
          setNotice("");
          setError(errorText(e));
          // Notes that could not be prepared go back to off, and are saved so: left on, every
          // start would run the failing preparation again before the library opens.
          latest.current = { ...latest.current, summaries: false };
          chain.save(latest.current).then((outcome) => {
            if (!alive.current) return;
            setPreparing(false);
            if (!outcome.newest) return;
            if (outcome.ok) {
              latest.current = outcome.value;
              setShown(outcome.value);
            } else {
              // The preparation stored notes on; that is what the program holds.
              latest.current = { ...latest.current, summaries: true };
            }
          });
        },
      );
    });
  };

  // A download's end is not always reported by an event (a failure, a cut stream), so its answer
  // also ends the line that still shows it; a failed run's notice goes with it.
  const ended = (event, name) => setDownload((d) => afterDownloadAnswered(d, event, name));

  const downloadWhisper = (name) => {
    setWhisperRunning((r) => ({ ...r, [name]: true }));
    invoke("download_whisper_model", { name })
      .catch((e) => alive.current && setError(errorText(e)))
      .finally(() => {
        if (!alive.current) return;
        setWhisperRunning((r) => ({ ...r, [name]: false }));
        ended("model-download", name);
      });
  };

  const downloadSpeakers = () => {
    setNotice("speakersDownloading");
    setSpeakersRunning(true);
    invoke("ensure_speakers").then(
      () => {
        if (!alive.current) return;
        setSpeakersRunning(false);
        ended("model-download", "speakers");
        setNotice("");
        load();
      },
      (e) => {
        if (!alive.current) return;
        setSpeakersRunning(false);
        ended("model-download", "speakers");
        setNotice("");
        setError(errorText(e));
      },
    );
  };

  const pullModel = (name) => {
    invoke("ai_ensure_model", { name })
      .catch((e) => alive.current && setError(errorText(e)))
      .finally(() => alive.current && ended("model-pull", name));
  };

  const screen = settingsScreen({ inShell, loading, shown, error });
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
                      <Button variant="outlined" disabled={whisperRunning[name] === true} onClick={() => downloadWhisper(name)}>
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
                <Button variant="outlined" disabled={speakersRunning} onClick={downloadSpeakers}>
                  {t("download")}
                </Button>
              </div>
            )}
          </Card>

          <Card title={t("sidecar")}>
            <NotesSwitch
              t={t}
              on={shown.summaries === true}
              disabled={loading || preparing}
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

          <FolderCard title={t("logsFolder")} command="open_logs_folder" label={t("openLogs")} help={t("logsHelp")} />
          <FolderCard
            title={t("dataFolder")}
            command="open_recordings_folder"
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
function FolderCard({ title, command, label, help }) {
  return (
    <Card title={title}>
      <div>
        <Button variant="outlined" onClick={() => invoke(command).catch(() => {})}>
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
