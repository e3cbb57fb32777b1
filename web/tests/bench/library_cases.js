// What both sides of the Library benchmark share: the library of 300 one-hour meetings, the cases,
// the measuring code installed in the page, and the statistics.

export const MEETINGS = 300;
export const WORDS_PER_MEETING = 8_000;
const HOUR_MS = 3_600_000;

// Deterministic text: the same library on every run and machine.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const VOCABULARY = (
  "the to and we that a of it you is so in this for on be have just think like yeah know can do what " +
  "but not are with if they was about going at right there one get all okay maybe also need then would " +
  "more some next week because here from time go make people really see how them our when want thing " +
  "team will out up now could should work first other new good look little bit back still last way sure " +
  "point question said take things probably lot kind done something already into well over where why who " +
  "much only two three day today tomorrow call update plan review project customer product release " +
  "feature design data report numbers budget cost price sales marketing support issue bug fix test version " +
  "server users account email document draft schedule deadline timeline quarter month year goal priority " +
  "risk decision agree follow action item owner status progress blocked help everyone share screen slides"
).split(" ");

// Meeting i: "meeting" and "sprint" in every one; "sprints" in every tenth, "kestor" in the
// tenth after the third. Speakers 1 to 4, about 350 ms a word, notes in every other one.
export function generateMeeting(i, now) {
  const next = random(i * 7919 + 1);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const segments = [];
  let words = 0;
  let ms = 0;
  while (words < WORDS_PER_MEETING) {
    const n = 8 + Math.floor(next() * 17);
    const text = Array.from({ length: n }, () => pick(VOCABULARY));
    if (segments.length === 0) text.push("meeting", "sprint", ...(i % 10 === 0 ? ["sprints"] : []), ...(i % 10 === 3 ? ["kestor"] : []));
    const sentence = text.join(" ");
    segments.push({
      startMs: ms,
      endMs: ms + 350 * text.length,
      text: sentence[0].toUpperCase() + sentence.slice(1) + ".",
      speaker: String(1 + Math.floor(next() * 4)),
    });
    ms += 350 * text.length;
    words += text.length;
  }
  return {
    createdMs: now - i * 3 * 86_400_000,
    durationMs: HOUR_MS,
    status: "ready",
    language: "en",
    transcript: segments.map((s) => s.text).join(" "),
    segments,
    summaryMd: i % 2 === 0 ? `## Summary\n\nThe team met about the sprint.\n\n## Action items\n\n- ${pick(VOCABULARY)}\n` : "",
  };
}

// Each case: the text the field holds first, the key pressed, and the text it then holds.
export const CASES = [
  ["nothing to all 300", "meetin", "g", "meeting"],
  ["all 300 to 30", "sprint", "s", "sprints"],
  ["nothing to 30", "kesto", "r", "kestor"],
];

// Typed into an empty field, one key every TYPING_GAP_MS: "the", "the " and "the team" each match
// all 300 meetings, the words between match none.
export const TYPED = "the team";
export const TYPING_GAP_MS = 120;

// Installed in the page (its source is sent there, so it refers to nothing outside itself). Times
// are epoch milliseconds of the page's clock (performance.timeOrigin + performance.now()).
//   __arm(count, first)            one key's road: pressed (keydown seen), mutated (the list of
//                                  `count` meetings beginning with `first` in the document),
//                                  painted (the frame after it), and the big JSON texts read
//   __armTyping(text, count, first)  a typed text: for every input the field's value and the
//                                  frame that showed it, and the frame that showed the list of the
//                                  last search sent; settles once that is shown and all is quiet
export function instrument() {
  const parse = JSON.parse;
  const now = () => performance.timeOrigin + performance.now();
  // A task queued from inside the next frame runs once that frame is painted.
  const afterPaint = (record) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => record(now());
      channel.port2.postMessage(null);
    });
  const state = { parses: [], requests: [], answered: new Map(), onAnswer: null };
  window.__bench = state;
  // The answers of the program, by call id, wherever the page's bridge reads them as JSON text.
  JSON.parse = function timedParse(text, reviver) {
    const start = now();
    const value = parse.call(JSON, text, reviver);
    if (typeof text === "string" && text.length >= 100_000) state.parses.push({ start, end: now(), bytes: text.length });
    for (const m of Array.isArray(value) ? value : [value]) {
      if (m && typeof m === "object" && m.kind === "resolve" && typeof m.id === "number") {
        state.answered.set(m.id, now());
        state.onAnswer?.(m.id);
      }
    }
    return value;
  };
  // The searches the page sends: through the window's message handler or the test front's POST.
  const noteRequest = (text) => {
    try {
      const e = parse.call(JSON, text);
      if (e.cmd === "list_meetings") state.requests.push({ id: e.id, query: e.args?.query, at: now() });
    } catch {}
  };
  const handler = window.webkit?.messageHandlers?.quenlivar;
  if (handler) {
    // On the prototype: the handler object may be made anew for each lookup.
    const proto = Object.getPrototypeOf(handler);
    const post = proto.postMessage;
    proto.postMessage = function postNoted(text) {
      noteRequest(text);
      return post.call(this, text);
    };
  }
  const fetchFn = window.fetch.bind(window);
  window.fetch = (url, options) => {
    if (String(url).endsWith("/__shell/invoke") && typeof options?.body === "string") noteRequest(options.body);
    return fetchFn(url, options);
  };

  const field = () => document.querySelector('input[type="search"]');
  const shows = (count, first) => {
    const items = document.querySelectorAll("li[data-meeting]");
    return items.length === count && (count === 0 || items[0].dataset.meeting === first);
  };

  // Armed before the key is pressed, read after: the key may reach the page before a script that
  // was sent ahead of it.
  window.__arm = (count, first) => {
    window.__measured = new Promise((resolve) => {
      let pressed = null;
      state.parses = [];
      field().addEventListener("keydown", () => (pressed = now()), { once: true, capture: true });
      const observer = new MutationObserver(() => {
        if (pressed === null || !shows(count, first)) return;
        observer.disconnect();
        const mutated = now();
        afterPaint((painted) => resolve({ pressed, mutated, painted, parses: state.parses }));
      });
      observer.observe(document.querySelector("main"), { childList: true, subtree: true });
    });
  };

  // Where the page does not read answers as JSON text (a window that evaluates them as script),
  // the answer to the last search is not seen arriving: the final list is then taken as the first
  // frame after the last long stall (over 100 ms without a frame) that began after that search was
  // sent, which is where a large answer is read and shown. Such a run is marked `estimated`.
  window.__armTyping = (text, count, first, quietMs = 3000) => {
    window.__measured = new Promise((resolve) => {
      const inputs = [];
      const frames = [];
      let shownPainted = null; // the last frame that turned the list into the final one
      let answerPainted = null; // the frame after the answer to the last search sent
      let wasShown = shows(count, first);
      let quiet = null;
      let done = false;
      const firstRequest = state.requests.length;
      const lastRequest = () => (state.requests.length > firstRequest ? state.requests.at(-1) : null);
      const frame = () => {
        if (done) return;
        frames.push(now());
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const stallEnd = (after) => {
        let end = null;
        for (let i = 1; i < frames.length; i++) if (frames[i] - frames[i - 1] > 100 && frames[i] > after) end = frames[i];
        return end;
      };
      const finish = (result) => {
        done = true;
        observer.disconnect();
        field().removeEventListener("input", onInput);
        state.onAnswer = null;
        resolve(result);
      };
      const settle = () => {
        clearTimeout(quiet);
        quiet = setTimeout(() => {
          const last = lastRequest();
          const answered = last !== null && state.answered.has(last.id);
          if (field().value !== text || !shows(count, first) || (answered && answerPainted === null) ||
              inputs.some((i) => i.painted === null)) return settle();
          const seen = answered ? answerPainted : Math.max(shownPainted ?? 0, (last && stallEnd(last.at)) ?? 0);
          finish({ inputs, finalPainted: Math.max(shownPainted ?? 0, seen), requests: state.requests.length - firstRequest, estimated: !answered });
        }, quietMs);
      };
      const onInput = () => {
        const entry = { value: field().value, at: now(), painted: null };
        inputs.push(entry);
        afterPaint((t) => (entry.painted = t));
        settle();
      };
      field().addEventListener("input", onInput);
      // Within the window's test-hook minute: what stands in the way, instead of a bare time-out.
      setTimeout(() => {
        if (done) return;
        const last = lastRequest();
        finish({ stuck: { value: field().value, items: document.querySelectorAll("li[data-meeting]").length, inputs, shownPainted, answerPainted, last, answered: last && state.answered.has(last.id) } });
      }, 50_000);
      const observer = new MutationObserver(() => {
        const shown = shows(count, first);
        if (shown && !wasShown && field().value === text) afterPaint((t) => (shownPainted = t));
        wasShown = shown;
        settle();
      });
      observer.observe(document.querySelector("main"), { childList: true, subtree: true });
      state.onAnswer = (id) => {
        if (field().value === text && id === lastRequest()?.id) {
          answerPainted = null; // an earlier search's frame no longer counts
          afterPaint((t) => (answerPainted = t));
        }
        settle();
      };
    });
  };
}

// A page script that puts `text` into the search field as one input (the way React hears typing)
// and leaves the caret at its end, with the focus.
export const setFieldScript = (text) => `(() => {
  const f = document.querySelector('input[type="search"]');
  f.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, ${JSON.stringify(text)});
  f.dispatchEvent(new Event("input", { bubbles: true }));
  f.setSelectionRange(f.value.length, f.value.length);
  return true;
})()`;

// The page's clock against ours: the offset of the sample with the shortest round trip, taken
// halfway, with its uncertainty (half that round trip).
export async function clockOffset(localNow, pageNow, rounds = 7) {
  let best = null;
  for (let i = 0; i < rounds; i++) {
    const a = await localNow();
    const p = await pageNow();
    const b = await localNow();
    if (!best || b - a < best.rtt) best = { rtt: b - a, offset: p - (a + b) / 2 };
  }
  return { offset: best.offset, uncertainty: best.rtt / 2 };
}

export const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { min: at(0), median: at(0.5), max: at(1) };
};
export const formatStats = (s, digits = 0) =>
  `${s.min.toFixed(digits)}–${s.max.toFixed(digits)} (median ${s.median.toFixed(digits)})`;

// The machine's load, printed with every figure: the benchmark runs wherever others work too.
export async function machineLoad() {
  const { readFileSync } = await import("node:fs");
  const { availableParallelism } = await import("node:os");
  return `loadavg ${readFileSync("/proc/loadavg", "utf8").trim().split(" ").slice(0, 3).join(" ")}, nproc ${availableParallelism()}`;
}
