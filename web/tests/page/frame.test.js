// The page frame as an ordinary browser tab shows it (no program behind it), and its header.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { launchBrowser, openPage, paths, serveOutside } from "./harness.js";

let browser, site;

beforeAll(async () => {
  browser = await launchBrowser();
  site = await serveOutside();
});
afterAll(async () => {
  await browser?.close();
  await site?.stop();
});

async function open(options) {
  const page = await openPage(browser, site.url, options);
  await page.getByRole("navigation").waitFor();
  return page;
}

const nav = (page) => page.getByRole("navigation").getByRole("button");

describe("outside the program's window", () => {
  test("shows the main frame at once and asks nothing of any program", async () => {
    const before = site.requests.length;
    const page = await open();
    expect(await page.getByRole("progressbar").count()).toBe(0);
    expect(await page.getByText("How should this PC work?").count()).toBe(0);
    expect(await page.getByRole("banner").getByRole("img", { name: "Quenlivar" }).count()).toBe(1);
    await page.evaluate(() => document.fonts.ready);
    const files = ["/", ...readdirSync(join(paths.dist, "assets")).map((f) => `/assets/${f}`)];
    // The browser asks for a favicon by itself; the page asks for nothing but its own files.
    const asked = site.requests.slice(before).filter((path) => path !== "/favicon.ico");
    for (const path of asked) expect(files).toContain(path);
    await page.context().close();
  });

  test("each header button shows its view, marked current and filled", async () => {
    const page = await open();
    const view = page.getByRole("main");
    expect(await view.getAttribute("data-view")).toBe("record");
    for (const [name, shows] of [["Library", "library"], ["Settings", "settings"], ["Record", "record"]]) {
      await page.getByRole("button", { name }).click();
      await expect.poll(() => view.getAttribute("data-view")).toBe(shows);
      const states = await nav(page).evaluateAll((buttons) =>
        buttons.map((b) => [b.textContent, b.getAttribute("aria-current"), b.dataset.variant, b.dataset.tour]),
      );
      expect(states).toEqual(
        [["Record", "nav-record"], ["Library", "nav-library"], ["Settings", "nav-settings"]].map(([text, tour]) =>
          text === name ? [text, "page", "filled", tour] : [text, null, "outlined", tour],
        ),
      );
    }
    await page.context().close();
  });

  test.each([
    ["a Spanish browser", { locale: "es-MX" }, ["Grabar", "Archivo", "Ajustes"]],
    ["a stored English choice", { locale: "es-ES", storage: { "quenlivar-locale": "en" } }, ["Record", "Library", "Settings"]],
    ["a stored Spanish choice", { locale: "en-GB", storage: { "quenlivar-locale": "es" } }, ["Grabar", "Archivo", "Ajustes"]],
    ["an unknown stored value", { locale: "de-DE", storage: { "quenlivar-locale": "fr" } }, ["Record", "Library", "Settings"]],
  ])("speaks the language of %s", async (_, options, labels) => {
    const page = await open(options);
    expect(await nav(page).allTextContents()).toEqual(labels);
    await page.context().close();
  });

  test.each([
    [1120, 800, "row"],
    [390, 640, "column"],
  ])("at %d × %d the header lies in a %s, with no sideways scrolling", async (width, height, direction) => {
    const page = await open({ viewport: { width, height } });
    const wordmark = await page.getByRole("banner").getByRole("img", { name: "Quenlivar" }).boundingBox();
    const buttons = await page.getByRole("navigation").boundingBox();
    expect(wordmark.height).toBe(40);
    if (direction === "row") {
      expect(buttons.x).toBeGreaterThan(wordmark.x + wordmark.width);
      expect(Math.abs(buttons.y + buttons.height / 2 - (wordmark.y + wordmark.height / 2))).toBeLessThan(2);
    } else {
      expect(buttons.y).toBeGreaterThanOrEqual(wordmark.y + wordmark.height);
    }
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width);
    await page.context().close();
  });
});
