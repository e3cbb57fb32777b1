// The page's shared controls in the theme's looks. Each button says its look in data-variant.
import * as SwitchPrimitive from "@radix-ui/react-switch";

const VARIANTS = {
  filled: "bg-primary text-primary-foreground hover:bg-primary/90",
  outlined: "border border-border bg-background hover:bg-muted",
  ghost: "bg-transparent hover:bg-muted",
  destructive: "bg-destructive/10 text-destructive hover:bg-destructive/20",
};
const SIZES = { default: "h-8 px-3", lg: "h-9 px-4" };

export function Button({ variant = "filled", size = "default", className = "", ...props }) {
  return (
    <button
      type="button"
      data-variant={variant}
      className={`inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-button text-sm font-medium transition-colors disabled:pointer-events-none disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
      {...props}
    />
  );
}

export function Switch({ className = "", ...props }) {
  return (
    <SwitchPrimitive.Root
      className={`inline-flex h-[18.4px] w-8 shrink-0 cursor-pointer items-center rounded-full border border-transparent bg-input transition-colors disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary ${className}`}
      {...props}
    >
      <SwitchPrimitive.Thumb className="pointer-events-none block size-4 rounded-full bg-foreground transition-transform data-[state=checked]:translate-x-[calc(100%-2px)] data-[state=unchecked]:translate-x-0" />
    </SwitchPrimitive.Root>
  );
}

// A caption over a group or a section.
export function Caption({ as: Tag = "p", className = "", ...props }) {
  return <Tag className={`caption ${className}`} {...props} />;
}

// Keeps a pulsing element on the page clock's phase: its pulse counts from the clock's zero, so
// every busy bar on screen changes in the same frame however far apart they became busy, and the
// page is drawn three times a second rather than three times a second for each bar.
export function onPageClock(element) {
  for (const animation of element?.getAnimations?.() ?? [])
    if (animation.animationName === "quenlivar-pulse") animation.startTime = 0;
}
