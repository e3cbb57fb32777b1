// The first-run tour's rules that need no screen: its steps, which view a step asks for, and where
// the frame around a target lies.

// Each step: the text it explains, the element it frames (its data-tour value), the view that
// holds that element.
export const TOUR_STEPS = [
  { text: "tourRecord", target: "record-button", view: "record" },
  { text: "tourSources", target: "record-sources", view: "record" },
  { text: "tourTranscript", target: "settings-transcript", view: "settings" },
  { text: "tourReport", target: "settings-language", view: "settings" },
  { text: "tourLibrary", target: "nav-library", view: "record" },
];

// The view to ask for when step `index` begins: the first step's always, a later step's only when
// it differs from the previous step's view (never compared with the view on screen, so a user who
// went elsewhere is not pulled back within one view's steps); null for none.
export function viewToAsk(index, steps = TOUR_STEPS) {
  const { view } = steps[index];
  return index === 0 || steps[index - 1].view !== view ? view : null;
}

// The frame: 8 px outside the target's rectangle on every side.
export const FRAME_MARGIN = 8;
export function frameRect({ top, left, width, height }) {
  return {
    top: top - FRAME_MARGIN,
    left: left - FRAME_MARGIN,
    width: width + 2 * FRAME_MARGIN,
    height: height + 2 * FRAME_MARGIN,
  };
}
