// The rules shared by the views for turning values into text.

// The text of a failed command: an Error shows its message; the program's own failures arrive as
// plain texts and show unchanged; anything else shows as its text form.
export function errorText(e) {
  return e instanceof Error ? e.message : String(e);
}

const pad2 = (n) => String(n).padStart(2, "0");

// A length in milliseconds as minutes and seconds, rounded to the nearest second: "0:05", "75:02".
// Minutes are neither padded nor carried into hours.
export function formatDuration(ms) {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

// An instant (milliseconds since the epoch) in local time, medium date and short time, in Spanish
// for "es" and in English otherwise; "" when it cannot be formatted.
export function formatDateTime(ms, locale) {
  return dateTimeFormatter(locale)(ms);
}

// The same rule as `formatDateTime` as one function per locale: building the locale's formatter is
// the costly part, so a long list builds it once and formats every entry with it.
export function dateTimeFormatter(locale) {
  let format;
  try {
    format = new Intl.DateTimeFormat(locale === "es" ? "es" : "en", { dateStyle: "medium", timeStyle: "short" });
  } catch {
    return () => "";
  }
  return (ms) => {
    try {
      return format.format(new Date(ms));
    } catch {
      return "";
    }
  };
}
