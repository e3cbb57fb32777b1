// The interface language: remembered in local storage, else taken from the browser.

export const LOCALE_KEY = "quenlivar-locale";
export const TOUR_KEY = "quenlivar-tour";

// The language at start: the stored one when it is exactly "en" or "es"; otherwise Spanish for a
// browser language beginning with "es" in any letter case; otherwise English.
export function initialLocale(stored, browserLanguage) {
  if (stored === "en" || stored === "es") return stored;
  return String(browserLanguage ?? "").toLowerCase().startsWith("es") ? "es" : "en";
}
