// The Library view's rules: day groups, status texts, the entry's detail line and bar, how events
// change the list, which meetings the keeper hands to processing, and one list request at a time.
import { formatDuration } from "./format.js";
import { fill } from "./texts.js";

const DAY_MS = 86_400_000;

const STATUS_KEYS = {
  recorded: "statusRecorded",
  transcribing: "statusTranscribing",
  transcribed: "statusTranscribed",
  summarizing: "statusSummarizing",
  ready: "statusReady",
  error: "statusError",
};

// A status the page does not know reads as recorded.
export const statusText = (status, t) => t(Object.hasOwn(STATUS_KEYS, status) ? STATUS_KEYS[status] : "statusRecorded");

export const isBusy = (status) => status === "transcribing" || status === "summarizing";

// Statuses whose processing may have been cut short, e.g. by an earlier run of the program.
const UNFINISHED = new Set(["recorded", "transcribing", "summarizing"]);

// The ids to hand to processing after a change of the list, in list order.
export const unfinishedIds = (list) => list.filter((m) => UNFINISHED.has(m.status)).map((m) => m.id);

// The local midnight that began the day of `now`.
export function dayStart(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The list under its day captions ("today", "yesterday", "earlier"), groups in the order of their
// first meeting, each keeping the list order. Yesterday is the 24 hours before today's start.
export function groupByDay(list, now) {
  const today = dayStart(now);
  const yesterday = today - DAY_MS;
  const groups = new Map();
  for (const meeting of list) {
    const key = meeting.createdMs >= today ? "today" : meeting.createdMs >= yesterday ? "yesterday" : "earlier";
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(meeting);
  }
  return [...groups].map(([key, meetings]) => ({ key, meetings }));
}

// "0:05 · Transcribing", with " · 37%" while busy with a known percent.
export function detailLine(meeting, pct, t) {
  const line = `${formatDuration(meeting.durationMs)} · ${statusText(meeting.status, t)}`;
  return isBusy(meeting.status) && pct !== undefined ? `${line} · ${fill(t("transcribingPct"), "pct", pct)}` : line;
}

// The busy bar's fill: the percent once above 0, else a pulsing 40%.
export const barFill = (pct) => (pct > 0 ? { width: `${pct}%`, pulsing: false } : { width: "40%", pulsing: true });

// What the list keeps of a meeting: what its entry shows and acts on. Answers and events carry
// whole meetings, transcript and segments included; holding those for every listed meeting would
// keep megabytes the list never shows.
export const libraryEntry = ({ id, createdMs, durationMs, status }) => ({ id, createdMs, durationMs, status });

// True when two entries show the same: an unchanged entry is not drawn again after a new answer.
export const sameEntry = (a, b) =>
  a.id === b.id && a.createdMs === b.createdMs && a.durationMs === b.durationMs && a.status === b.status;

// A `meeting-updated` payload replaces its entry in place; an unknown meeting goes first.
export function applyUpdate(list, meeting) {
  const at = list.findIndex((m) => m.id === meeting.id);
  if (at < 0) return [meeting, ...list];
  const next = list.slice();
  next[at] = meeting;
  return next;
}

// The meetings deleted through this page, kept for the life of the page (the views come and go).
// A run that was ending when its meeting was deleted may still send an update for it, while the
// list that follows the deletion is out or after it has answered; neither may put the meeting
// back. Only a deletion that succeeded is added: a refused one leaves the meeting listed. Ids are
// never reused and a late update comes soon after its deletion, so past `limit` the oldest are
// forgotten: a session that deletes meeting after meeting keeps a bounded set. A deletion may
// answer after the view that sent it has closed, with a newer Library already showing the meeting:
// `listen` tells the open Library of each deletion.
export function deletedMeetings(limit = 1000) {
  const ids = new Set(); // oldest first
  const listeners = new Set();
  return {
    add(id) {
      ids.delete(id);
      ids.add(id);
      if (ids.size > limit) ids.delete(ids.values().next().value);
      for (const listener of listeners) listener();
    },
    has: (id) => ids.has(id),
    // The list without them; the same list when it holds none, so nothing is drawn again.
    from: (list) => (list.some((m) => ids.has(m.id)) ? list.filter((m) => !ids.has(m.id)) : list),
    // Calls `listener` after each deletion until the function it answers is called.
    listen(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The `meeting-updated` entries that came after the outstanding list request went out. Its
// answer may have been read before them (a run that ends while the list is read and sent), and
// no later update would mend the entry it shows as it was: they are laid over that answer.
export function missedUpdates() {
  let since = new Map();
  return {
    // A list request goes out: its answer holds every update written before now.
    sent() {
      since = new Map();
    },
    note(entry) {
      since.set(entry.id, entry);
    },
    over(list) {
      return [...since.values()].reduce(applyUpdate, list);
    },
  };
}

// The Library's list requests, one at a time. A 300-meeting answer takes a second or more to
// come and to read; sending one per keystroke would make the last one wait behind every answer the
// field has already outrun. While a request is out, `ask` only records the newest text; when the
// answer comes, it is applied if it still answers the newest text, and otherwise that text is sent
// next. A failure frees the queue like an answer does. `fresh` asks again although the text is the
// one outstanding (the list changed meanwhile, e.g. by a deletion): that answer may predate it.
// `send(query)` gives a promise; `onAnswer(list)` and `onFailure(error)` get only what is applied.
export function listQueue(send, onAnswer, onFailure) {
  let outstanding = null; // the text of the request out, or null
  let newest = null;
  let stale = false; // a fresh ask came after the outstanding request was sent
  const settle = (query, apply) => {
    outstanding = null;
    if (query === newest && !stale) apply();
    else start(newest);
  };
  const start = (query) => {
    outstanding = query;
    stale = false;
    // A send that throws is a failure like a rejected one, so it cannot leave the queue waiting.
    new Promise((resolve) => resolve(send(query))).then(
      (list) => settle(query, () => onAnswer(list)),
      (error) => settle(query, () => onFailure(error)),
    );
  };
  return function ask(query, { fresh = false } = {}) {
    newest = query;
    if (outstanding === null) start(query);
    else if (fresh) stale = true;
  };
}
