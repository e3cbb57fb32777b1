import { expect, test } from "vitest";
import { initialLocale } from "./locale.js";

test.each([
  [null, "es-MX", "es"],
  ["fr", "es-MX", "es"],
  [null, "ES", "es"],
  [null, "en-GB", "en"],
  [null, "de", "en"],
  [null, "pt-BR", "en"],
  [null, undefined, "en"],
  ["en", "es-ES", "en"],
  ["es", "en-US", "es"],
  ["ES", "en-US", "en"],
])("stored %j with browser language %j starts in %s", (stored, browser, want) => {
  expect(initialLocale(stored, browser)).toBe(want);
});
