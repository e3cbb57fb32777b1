// The first-run tour: five steps over the main frame, each showing the view that holds its subject,
// dimming everything but a frame around it, with a card to go on or skip.
import { useEffect, useState } from "react";
import { useI18n } from "./i18n.js";
import { frameRect, TOUR_STEPS, viewToAsk } from "./tour.js";
import { Button } from "./ui.jsx";

export function TourOverlay({ onNavigate, onDone }) {
  const { t } = useI18n();
  const [stepIndex, setStepIndex] = useState(0);
  const [highlight, setHighlight] = useState(null);
  const step = TOUR_STEPS[stepIndex];
  const last = stepIndex === TOUR_STEPS.length - 1;

  useEffect(() => {
    onNavigate(viewToAsk(0));
  }, [onNavigate]);

  // The view is asked for together with the step change, so both show in one render and the
  // lookup on the next frame already sees the step's view.
  const next = () => {
    if (last) return onDone();
    const view = viewToAsk(stepIndex + 1);
    if (view) onNavigate(view);
    setStepIndex(stepIndex + 1);
  };

  useEffect(() => {
    let frame = 0;
    let found = false;
    const lookup = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const element = document.querySelector(`[data-tour="${step.target}"]`);
        found = element !== null;
        if (!element) return setHighlight(null);
        element.scrollIntoView({ block: "center", inline: "nearest" });
        const { top, left, width, height } = element.getBoundingClientRect();
        setHighlight({ top, left, width, height });
      });
    };
    lookup();
    window.addEventListener("resize", lookup);
    // A target whose view is still loading its data appears later: it is framed when it appears,
    // not only at the next resize.
    const appearing = new MutationObserver(() => {
      if (!found) lookup();
    });
    appearing.observe(document.body, { childList: true, subtree: true });
    // The page's fonts may still be loading when the step begins; once they are in, text has its
    // final size and the target may have moved.
    let live = true;
    document.fonts?.ready.then(() => live && lookup());
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", lookup);
      appearing.disconnect();
    };
  }, [step.target]);

  return (
    <div className="pointer-events-none fixed inset-0 z-50" data-tour-layer="">
      {highlight && (
        <div
          data-tour-frame=""
          className="absolute rounded-box"
          style={{
            ...frameRect(highlight),
            outline: "2px solid var(--color-primary)",
            boxShadow: "0 0 0 9999px rgba(0, 0, 0, 0.72)",
          }}
        />
      )}
      <div
        role="dialog"
        aria-labelledby="tour-title"
        className="pointer-events-auto fixed inset-x-4 bottom-4 mx-auto flex max-w-[32rem] flex-col gap-3 rounded-card border border-border bg-card p-6 sm:bottom-8"
      >
        <p className="font-display text-xs tracking-[0.2em] text-primary">
          {stepIndex + 1} / {TOUR_STEPS.length}
        </p>
        <h2 id="tour-title" className="font-display text-2xl">
          {t("tourTitle")}
        </h2>
        <p className="text-sm leading-relaxed text-muted-foreground">{t(step.text)}</p>
        <div className="flex items-center justify-between gap-3">
          <Button variant="ghost" onClick={onDone}>
            {t("tourSkip")}
          </Button>
          <Button variant="filled" onClick={next}>
            {t(last ? "tourDone" : "tourNext")}
          </Button>
        </div>
      </div>
    </div>
  );
}
