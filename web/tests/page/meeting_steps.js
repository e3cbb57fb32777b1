// What the Meeting view's page tests share: opening a meeting from the Library, the view's parts,
// and reading the program's own answers through the page's bridge.

// Opens meeting `id` from the Library, in either language.
export async function openMeeting(page, id) {
  await page.getByRole("navigation").getByRole("button", { name: /^(Library|Archivo)$/ }).click();
  await page.locator(`li[data-meeting="${id}"]`).getByRole("button", { name: /^(Open|Abrir)$/ }).click();
  await page.locator('[data-view="meeting"]').waitFor();
}

export const part = (page, name) => page.locator(`[data-meeting="${name}"]`);
export const errorBox = (page) => page.locator('[data-view="meeting"] [role="alert"]');

// A command as the page sends it, answered by the program.
export const ask = (page, cmd, args) =>
  page.evaluate(([c, a]) => window.__QUENLIVAR__.invoke(c, a), [cmd, args]);

// The merged entries as shown: [time, caption or null, text].
export const shownEntries = (page) =>
  part(page, "transcript")
    .locator("ol > li")
    .evaluateAll((items) =>
      items.map((li) => [
        li.querySelector('[data-entry="time"]').textContent,
        li.querySelector('[data-entry="caption"]')?.textContent ?? null,
        li.querySelector('[data-entry="text"]').textContent,
      ]),
    );

export const MARKUP = '<img src=x onerror="window.__pwned=1">';
