// The page frame: language, the Boot screen until the program is ready, then the header, the
// current view and, at first use, the tour.
import { Component, useCallback, useMemo, useRef, useState } from "react";
import wordmark from "./assets/wordmark-on-dark.png";
import { BootScreen } from "./Boot.jsx";
import { startProcessing } from "./commands.js";
import { I18nContext, useI18n } from "./i18n.js";
import { deletedMeetings } from "./library.js";
import { initialLocale, LOCALE_KEY, TOUR_KEY } from "./locale.js";
import { isInShell } from "./shell.js";
import { translate } from "./texts.js";
import { Button } from "./ui.jsx";
import { useRecording } from "./RecordView.jsx";
import { LibraryView, MeetingView, RecordView, SettingsView, TourOverlay } from "./views.jsx";

// The view a tour step asks for: "library" and "settings" as named, "record" for anything else.
const tourView = (name) => (name === "library" || name === "settings" ? name : "record");

export function App() {
  const [locale, setLocaleState] = useState(() =>
    initialLocale(localStorage.getItem(LOCALE_KEY), navigator.language),
  );
  const [view, setView] = useState({ name: "record" });
  const [booted, setBooted] = useState(() => !isInShell());
  const [tourOpen, setTourOpen] = useState(() => localStorage.getItem(TOUR_KEY) !== "done");
  // Outlives the views: a Library opened after a deletion, in it or in the Meeting view, still
  // keeps late updates of that meeting out.
  const [deleted] = useState(deletedMeetings);

  const setLocale = useCallback((next) => {
    setLocaleState(next);
    localStorage.setItem(LOCALE_KEY, next);
  }, []);
  const i18n = useMemo(() => ({ locale, setLocale, t: (key) => translate(locale, key) }), [locale, setLocale]);

  const toLibrary = useCallback(() => setView({ name: "library" }), []);
  const viewRef = useRef(view);
  viewRef.current = view;
  // A new recording or import is handed to processing; the library, which opens next, asks again
  // for whatever still needs it, so a failure here changes nothing. A recording may end while
  // another view is shown: the user then stays where they are.
  const onSaved = useCallback((meetingId) => {
    startProcessing(meetingId, false).catch(() => {});
    if (viewRef.current.name === "record") setView({ name: "library" });
  }, []);
  const recording = useRecording(onSaved);
  const onOpen = useCallback((id) => setView({ name: "meeting", id }), []);
  const onNavigate = useCallback((name) => setView({ name: tourView(name) }), []);
  const onTourDone = useCallback(() => {
    localStorage.setItem(TOUR_KEY, "done");
    setTourOpen(false);
  }, []);

  if (!booted) {
    return (
      <I18nContext.Provider value={i18n}>
        <BootScreen onReady={() => setBooted(true)} onRecording={recording.adopt} listening={recording.listening} />
      </I18nContext.Provider>
    );
  }
  return (
    <I18nContext.Provider value={i18n}>
      <Header current={view.name} onNavigate={(name) => setView({ name })} />
      <main className="mx-auto w-full max-w-5xl px-4 py-6 sm:py-10" data-view={view.name}>
        {view.name === "record" && <RecordView recording={recording} onSaved={onSaved} />}
        {view.name === "library" && <LibraryView onOpen={onOpen} deleted={deleted} />}
        {view.name === "meeting" && (
          <MeetingGuard key={view.id} onBack={toLibrary}>
            <MeetingView meetingId={view.id} onBack={toLibrary} deleted={deleted} />
          </MeetingGuard>
        )}
        {view.name === "settings" && <SettingsView onLocale={setLocale} />}
      </main>
      {tourOpen && <TourOverlay onNavigate={onNavigate} onDone={onTourDone} />}
    </I18nContext.Provider>
  );
}

const NAV = [
  ["record", "navRecord", "nav-record"],
  ["library", "navLibrary", "nav-library"],
  ["settings", "navSettings", "nav-settings"],
];

function Header({ current, onNavigate }) {
  const { t } = useI18n();
  // An open meeting belongs to the library.
  const section = current === "meeting" ? "library" : current;
  return (
    <header className="border-b border-border bg-card/80 backdrop-blur-[8px]">
      <div className="mx-auto flex max-w-5xl flex-col items-start gap-3 p-4 sm:flex-row sm:items-center sm:justify-between">
        <img src={wordmark} alt="Quenlivar" className="h-10 w-auto" />
        <nav className="flex flex-wrap gap-2">
          {NAV.map(([name, key, tour]) => (
            <Button
              key={name}
              variant={section === name ? "filled" : "outlined"}
              aria-current={section === name ? "page" : undefined}
              data-tour={tour}
              onClick={() => onNavigate(name)}
            >
              {t(key)}
            </Button>
          ))}
        </nav>
      </div>
    </header>
  );
}

// Catches a failure while the Meeting view renders and offers the way back to the library. The
// frame gives it the meeting id as its key, so another meeting starts it afresh.
class MeetingGuard extends Component {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <MeetingFailure onBack={this.props.onBack} />;
  }
}

function MeetingFailure({ onBack }) {
  const { t } = useI18n();
  return (
    <div role="alert" className="flex flex-col items-start gap-3 rounded-box border border-destructive/40 p-4">
      <p>{t("meetingDetailError")}</p>
      <Button variant="outlined" onClick={onBack}>
        {t("navLibrary")}
      </Button>
    </div>
  );
}
