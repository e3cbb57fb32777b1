import { describe, expect, test } from "vitest";
import { dateTimeFormatter, errorText, formatDateTime, formatDuration } from "./format.js";

describe("errorText", () => {
  test.each([
    [new Error("disk full"), "disk full"],
    ["The recorder is not installed with Quenlivar. Reinstall Quenlivar.", "The recorder is not installed with Quenlivar. Reinstall Quenlivar."],
    [42, "42"],
    [null, "null"],
  ])("%j shows as %j", (value, want) => {
    expect(errorText(value)).toBe(want);
  });
});

describe("formatDuration", () => {
  test.each([
    [5000, "0:05"],
    [750000, "12:30"],
    [4502000, "75:02"],
    [59500, "1:00"],
    [3600000, "60:00"],
    [0, "0:00"],
  ])("%d ms reads %s", (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });
});

describe("formatDateTime", () => {
  const at = Date.UTC(2025, 2, 4, 15, 7);
  test.each([
    ["en", "en"],
    ["es", "es"],
    ["fr", "en"],
  ])("%s formats as Intl's %s, medium date and short time", (locale, lang) => {
    const want = new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(new Date(at));
    expect(formatDateTime(at, locale)).toBe(want);
    const format = dateTimeFormatter(locale);
    expect([format(at), format(at + 60_000)]).toEqual([want, formatDateTime(at + 60_000, locale)]);
  });

  test("a value that cannot be formatted gives the empty text", () => {
    expect(formatDateTime(Number.NaN, "en")).toBe("");
    expect(formatDateTime(8.64e15 + 1, "es")).toBe("");
    const format = dateTimeFormatter("en");
    expect([format(Number.NaN), format(0) !== ""]).toEqual(["", true]);
  });
});
