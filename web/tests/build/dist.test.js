// What the program embeds: the 14 files of the page build, nothing inlined, the script hash made
// when they were compiled in, our images, and the licence notices beside the program.
// CTest passes QV_PAGE_DIST, QV_PAGE_TABLE (the generated table source), QV_ICON_DIR, QV_NOTICES.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, test } from "vitest";

const dist = process.env.QV_PAGE_DIST;
const read = (path) => readFileSync(join(dist, path));
const files = readdirSync(dist, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile())
  .map((e) => "/" + relative(dist, join(e.parentPath, e.name)))
  .sort();
const one = (pattern) => {
  const found = files.filter((f) => pattern.test(f));
  expect(found, String(pattern)).toHaveLength(1);
  return found[0];
};

const MARK = "[A-Za-z0-9_-]+";
const INTER = ["latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"];
const PATTERNS = [
  /^\/index\.html$/,
  new RegExp(`^/assets/index-${MARK}\\.js$`),
  new RegExp(`^/assets/index-${MARK}\\.css$`),
  new RegExp(`^/assets/logo-on-dark-${MARK}\\.png$`),
  new RegExp(`^/assets/wordmark-on-dark-${MARK}\\.png$`),
  ...INTER.map((s) => new RegExp(`^/assets/inter-${s}-wght-normal-${MARK}\\.woff2$`)),
  new RegExp(`^/assets/share-tech-mono-latin-400-normal-${MARK}\\.woff2$`),
  new RegExp(`^/assets/share-tech-mono-latin-400-normal-${MARK}\\.woff$`),
];

// Width, height and colour type (6: red, green, blue and alpha) from a PNG's header.
function pngHeader(bytes) {
  expect(bytes.subarray(1, 4).toString()).toBe("PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), colourType: bytes[25] };
}

describe("the page build", () => {
  test("holds exactly the fourteen files", () => {
    expect(files).toHaveLength(14);
    for (const pattern of PATTERNS) one(pattern);
  });

  test("index.html is the page's plain entry and loads the script and style sheet that exist", () => {
    const html = read("/index.html").toString();
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Quenlivar<\/title>/);
    expect(html).not.toMatch(/rel="icon"|favicon/);
    const scripts = [...html.matchAll(/<script type="module" crossorigin src="([^"]+)"><\/script>/g)].map((m) => m[1]);
    const sheets = [...html.matchAll(/<link rel="stylesheet" crossorigin href="([^"]+)">/g)].map((m) => m[1]);
    expect(scripts).toEqual([one(/\.js$/)]);
    expect(sheets).toEqual([one(/\.css$/)]);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  test("inlines no font or image, and declares every face with swap", () => {
    const css = read(one(/\.css$/)).toString();
    const js = read(one(/\.js$/)).toString();
    expect(css).not.toMatch(/url\(\s*["']?data:/);
    expect(js).not.toMatch(/data:(image|font)\//);
    const faces = css.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(8);
    for (const face of faces) expect(face).toMatch(/font-display:swap/);
    expect(faces.filter((f) => /font-family:Inter Variable/.test(f) && /font-weight:100 900/.test(f))).toHaveLength(7);
  });

  test("the program keeps the script hash of the script it serves", () => {
    const digest = createHash("sha256").update(read(one(/\.js$/))).digest("base64");
    const table = readFileSync(process.env.QV_PAGE_TABLE, "utf8");
    const kept = table.match(/embedded_page_script_hash\(\) \{ return "([^"]*)"; \}/)[1];
    expect(kept).toBe(`'sha256-${digest}'`);
    expect(kept).toHaveLength(53);
  });

  test.each([
    [/logo-on-dark-.*\.png$/, 1024, 1024],
    [/wordmark-on-dark-.*\.png$/, 1006, 328],
  ])("%s is %d × %d with transparency", (pattern, width, height) => {
    expect(pngHeader(read(one(pattern)))).toEqual({ width, height, colourType: 6 });
  });
});

test.each([
  ["16x16", 16], ["24x24", 24], ["32x32", 32], ["48x48", 48], ["64x64", 64], ["128x128", 128], ["128x128@2x", 256],
])("the icon %s is %d pixels square with transparency", (name, size) => {
  const png = readFileSync(join(process.env.QV_ICON_DIR, `${name}.png`));
  expect(pngHeader(png)).toEqual({ width: size, height: size, colourType: 6 });
});

test("the licence notices beside the program hold the fonts' licence and the script's packages", () => {
  const notices = readFileSync(process.env.QV_NOTICES, "utf8");
  for (const name of ["@fontsource-variable/inter", "@fontsource/share-tech-mono", "react", "react-dom", "scheduler"])
    expect(notices).toMatch(new RegExp(`^${name} \\S+ \\(`, "m"));
  expect(notices.match(/SIL OPEN FONT LICENSE Version 1\.1/g)).toHaveLength(2);
});
