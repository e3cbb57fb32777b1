// The Library view: every meeting on this PC under its day, a search through transcripts and
// notes, opening and deleting. It follows the program's events, and it is the page's keeper of
// unfinished processing: each change of its list hands every unfinished meeting to processing.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { memo, useEffect, useId, useMemo, useRef, useState } from "react";
import { deleteMeeting, listMeetings, startProcessing } from "./commands.js";
import { dateTimeFormatter, errorText } from "./format.js";
import { useI18n } from "./i18n.js";
import {
  applyUpdate, barFill, detailLine, groupByDay, isBusy, libraryEntry, listQueue, missedUpdates, sameEntry,
  unfinishedIds,
} from "./library.js";
import { isInShell, listenEvent } from "./shell.js";
import { Button, Caption, onPageClock } from "./ui.jsx";

// `deleted`: the meetings deleted through this page (deletedMeetings), which no update puts back.
export function LibraryView({ onOpen, deleted }) {
  const { t, locale } = useI18n();
  const inShell = isInShell();
  const [query, setQuery] = useState("");
  const [meetingList, setMeetingList] = useState([]);
  const [loadState, setLoadState] = useState(inShell ? "loading" : "ready");
  const [loadError, setLoadError] = useState("");
  const [pendingDelete, setPendingDelete] = useState(null);
  const [progressById, setProgressById] = useState({});
  const queryRef = useRef(query);
  queryRef.current = query;
  const searchId = useId();
  // Updates that came while a list request was out: its answer may be older than they are.
  const [missed] = useState(missedUpdates);
  // Only the answer for the field's newest text is shown; texts typed while a request is out wait
  // for it, and only the last of them is sent.
  const [askList] = useState(() =>
    listQueue(
      (text) => {
        missed.sent();
        return listMeetings(text);
      },
      (list) => {
        setMeetingList(deleted.from(missed.over(list.map(libraryEntry))));
        setLoadState("ready");
        setLoadError("");
      },
      (e) => {
        setLoadState("error");
        setLoadError(errorText(e));
      },
    ),
  );

  // `fresh`: the list may have changed since an outstanding request for the same text was sent.
  const load = (text, fresh = false) => {
    if (!inShell) {
      setMeetingList([]);
      setLoadState("ready");
      return;
    }
    askList(text, { fresh });
  };

  useEffect(() => {
    load("");
    if (!inShell) return undefined;
    const updates = listenEvent("meeting-updated", (meeting) => {
      if (deleted.has(meeting.id)) return;
      const entry = libraryEntry(meeting);
      missed.note(entry);
      setMeetingList((list) => applyUpdate(list, entry));
      if (meeting.status !== "transcribing") {
        setProgressById((old) => {
          if (!Object.hasOwn(old, meeting.id)) return old;
          const { [meeting.id]: _, ...rest } = old;
          return rest;
        });
      }
    });
    const progress = listenEvent("transcribe-progress", ({ meetingId, pct }) => {
      setProgressById((old) => ({ ...old, [meetingId]: pct }));
    });
    const unlisten = deleted.listen(() => setMeetingList(deleted.from));
    return () => {
      updates.release();
      progress.release();
      unlisten();
    };
  }, []);

  // Meetings that an earlier run left unfinished, or that the frame's own request missed, get
  // processing again; the program starts nothing for a meeting it is already processing.
  useEffect(() => {
    if (!inShell) return;
    for (const meetingId of unfinishedIds(meetingList)) {
      startProcessing(meetingId, false).catch(() => {});
    }
  }, [meetingList, inShell]);

  const groups = useMemo(() => groupByDay(meetingList, Date.now()), [meetingList, locale]);
  const formatWhen = useMemo(() => dateTimeFormatter(locale), [locale]);

  const onSearch = (text) => {
    setQuery(text);
    load(text);
  };

  const onConfirmDelete = () => {
    const meeting = pendingDelete;
    setPendingDelete(null);
    deleteMeeting(meeting.id).then(
      () => {
        deleted.add(meeting.id);
        load(queryRef.current, true);
      },
      () => {},
    );
  };

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-col gap-4 sm:flex-row sm:items-end sm:justify-between">
        <h1 className="font-display text-[2.25rem] leading-tight">{t("libraryTitle")}</h1>
        <div className="flex flex-col gap-1.5">
          <label htmlFor={searchId} className="text-sm text-muted-foreground">
            {t("searchLabel")}
          </label>
          <input
            id={searchId}
            type="search"
            value={query}
            placeholder={t("searchPlaceholder")}
            onChange={(e) => onSearch(e.target.value)}
            className="h-10 w-full rounded-field border bg-card px-3 text-sm placeholder:text-muted-foreground sm:w-72"
          />
        </div>
      </div>

      {loadState === "loading" && meetingList.length === 0 && (
        <p className="text-sm text-muted-foreground">{t("loadingLibrary")}</p>
      )}

      {loadState === "error" && (
        <div role="alert" className="flex flex-col items-start gap-3 rounded-box border border-destructive/40 bg-destructive/10 p-4">
          <p className="text-sm">{loadError || t("libraryError")}</p>
          <Button variant="outlined" onClick={() => load(queryRef.current, true)}>
            {t("retry")}
          </Button>
        </div>
      )}

      {loadState === "ready" && meetingList.length === 0 && (
        <div className="rounded-card border border-dashed p-8 text-center">
          <p className="font-display text-2xl">{t("emptyTitle")}</p>
          <p className="mt-2 text-sm text-muted-foreground">{t("emptyBody")}</p>
        </div>
      )}

      {loadState === "ready" &&
        groups.map((group) => (
          <section key={group.key} data-group={group.key} className="flex flex-col gap-3">
            <Caption as="h2">{t(group.key)}</Caption>
            <ul className="flex flex-col gap-3">
              {group.meetings.map((meeting) => (
                <Entry
                  key={meeting.id}
                  meeting={meeting}
                  pct={progressById[meeting.id]}
                  formatWhen={formatWhen}
                  onOpen={onOpen}
                  onDelete={setPendingDelete}
                />
              ))}
            </ul>
          </section>
        ))}

      <AlertDialog.Root open={pendingDelete !== null} onOpenChange={(open) => !open && setPendingDelete(null)}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/10" />
          <AlertDialog.Content className="fixed top-1/2 left-1/2 z-50 w-[20rem] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-field bg-card text-foreground ring-1 ring-foreground/10 sm:w-[24rem]">
            <div className="flex flex-col gap-2 p-4 text-center sm:text-left">
              <AlertDialog.Title className="text-base font-medium">{t("deleteTitle")}</AlertDialog.Title>
              <AlertDialog.Description className="text-sm text-muted-foreground">{t("deleteBody")}</AlertDialog.Description>
            </div>
            <div className="flex flex-col-reverse gap-2 border-t border-muted bg-muted/50 p-4 sm:flex-row sm:justify-end">
              <AlertDialog.Cancel asChild>
                <Button variant="outlined">{t("cancel")}</Button>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <Button variant="destructive" onClick={onConfirmDelete}>
                  {t("confirmDelete")}
                </Button>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </div>
  );
}

// An entry is drawn again only when what it shows changes: a keystroke's answer brings new objects
// for every listed meeting, mostly unchanged.
const Entry = memo(
  function Entry({ meeting, pct, formatWhen, onOpen, onDelete }) {
    const { t } = useI18n();
    const busy = isBusy(meeting.status);
    const fill = barFill(pct);
    return (
      <li
        data-meeting={meeting.id}
        className="flex flex-col gap-3 rounded-box border bg-card p-4 sm:flex-row sm:items-center sm:justify-between"
      >
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <p className="font-medium">{formatWhen(meeting.createdMs)}</p>
          <p data-entry="detail" className="text-sm text-muted-foreground">
            {detailLine(meeting, pct, t)}
          </p>
          {busy && (
            <div data-entry="bar" className="mt-1 h-[0.375rem] w-full overflow-hidden rounded-full bg-secondary">
              <div
                ref={fill.pulsing ? onPageClock : undefined}
                data-pulsing={fill.pulsing ? "" : undefined}
                className={`h-full rounded-full bg-primary ${fill.pulsing ? "animate-pulse" : ""}`}
                style={{ width: fill.width }}
              />
            </div>
          )}
        </div>
        <div className="flex gap-2">
          <Button variant="outlined" onClick={() => onOpen(meeting.id)}>
            {t("open")}
          </Button>
          <Button variant="ghost" onClick={() => onDelete(meeting)}>
            {t("delete")}
          </Button>
        </div>
      </li>
    );
  },
  (a, b) =>
    a.pct === b.pct && a.formatWhen === b.formatWhen && a.onOpen === b.onOpen && a.onDelete === b.onDelete &&
    sameEntry(a.meeting, b.meeting),
);
