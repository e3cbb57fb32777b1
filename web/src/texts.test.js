import { describe, expect, test } from "vitest";
import { en, es, fill, translate } from "./texts.js";

describe("the dictionaries", () => {
  test("hold the same 119 keys", () => {
    expect(Object.keys(en)).toHaveLength(119);
    expect(Object.keys(es).sort()).toEqual(Object.keys(en).sort());
  });

  test("hold plain one-line texts: no three dots for an ellipsis, no markup", () => {
    for (const dict of [en, es]) {
      for (const [key, text] of Object.entries(dict)) {
        expect(text, key).not.toBe("");
        expect(text, key).not.toMatch(/\.\.\.|[<>\n\r]|\u2019/);
        expect(text.includes("{pct}"), key).toBe(key === "transcribingPct");
        expect(text.includes("{n}"), key).toBe(key === "speakerN");
      }
    }
  });

  test.each([
    ["navLibrary", "Library", "Archivo"],
    ["libraryTitle", "Library", "Archivo"],
    ["bootChecking", "Checking the local engine…", "Verificando el modelo…"],
    ["modelSmall", "Small", "Small"],
    ["modelBase", "Base", "Base"],
    ["bootFailed", "This PC could not be prepared.", "No se pudo preparar este equipo."],
    ["modeTitle", "How should this PC work?", "¿Cómo va a trabajar este equipo?"],
    ["meetingDetailError", "Couldn't open this meeting.", "No se pudo abrir el detalle de esta reunión."],
    ["summarizing", "Writing notes…", "Escribiendo las notas…"],
  ])("%s reads %j and %j", (key, english, spanish) => {
    expect([translate("en", key), translate("es", key)]).toEqual([english, spanish]);
  });
});

describe("translate", () => {
  test("falls back to English for a key Spanish lacks and for a language that is not ours", () => {
    const saved = es.copied;
    delete es.copied;
    try {
      expect(translate("es", "copied")).toBe("Copied");
    } finally {
      es.copied = saved;
    }
    expect(translate("fr", "navLibrary")).toBe("Library");
  });

  test.each([
    ["en", "transcribingPct", "pct", 7, "7%"],
    ["es", "transcribingPct", "pct", 7, "7%"],
    ["en", "speakerN", "n", "10", "Speaker 10"],
    ["es", "speakerN", "n", "2", "Hablante 2"],
  ])("%s %s filled with %s=%s reads %j", (locale, key, name, value, want) => {
    expect(fill(translate(locale, key), name, value)).toBe(want);
  });

  test("fill replaces the first placeholder only, and takes a value with $ as it is", () => {
    expect(fill("{n} and {n}", "n", "$&")).toBe("$& and {n}");
  });
});
