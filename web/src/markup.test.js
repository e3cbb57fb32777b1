// Outside text (model names, file names, transcripts, the program's failure texts) reaches the
// page; none of it may ever be turned into markup.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";

const FORBIDDEN = /\b(innerHTML|outerHTML|insertAdjacentHTML|dangerouslySetInnerHTML|document\.write)\b/;

test("no page code turns text into markup", () => {
  const dir = new URL(".", import.meta.url).pathname;
  const files = readdirSync(dir, { recursive: true }).filter((f) => /\.jsx?$/.test(f) && !/\.test\.js$/.test(f));
  expect(files.length).toBeGreaterThan(5);
  for (const file of files) {
    expect(readFileSync(join(dir, file), "utf8"), file).not.toMatch(FORBIDDEN);
  }
});
