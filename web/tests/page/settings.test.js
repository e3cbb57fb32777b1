// The Settings view as an ordinary browser tab shows it: the notice that it needs the program's
// window, and nothing asked of a program.
import { expect, test } from "vitest";
import { openPage } from "./harness.js";
import { outsideSession } from "./session.js";

const session = outsideSession();

test.each([
  ["en-US", "Settings", "Desktop window required", "Use the Quenlivar window, not a browser tab."],
  ["es-ES", "Ajustes", "Hace falta la ventana de escritorio", "Usa esa ventana, no una pestaña del navegador."],
])("in %s shows the desktop-window notice in place of the cards", async (locale, nav, title, body) => {
  const page = await openPage(session.browser, session.site.url, { locale, storage: { "quenlivar-tour": "done" } });
  session.later(() => page.context().close());
  await page.getByRole("navigation").getByRole("button", { name: nav }).click();
  const main = page.getByRole("main");
  await main.getByText(title).waitFor();
  expect(await main.getByText(body, { exact: false }).count()).toBe(1);
  expect(await main.getByRole("heading").count()).toBe(0);
  expect(await main.getByRole("button").count()).toBe(0);
});
