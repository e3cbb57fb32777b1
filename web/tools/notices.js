// A build step that writes the licence notices of every npm package whose code, styles or fonts
// end up in the page into one text file. The file ships beside the program, not in the page.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

// The package folder and name of a module path inside node_modules, or null.
export function packageOf(id) {
  const clean = id.replace(/^\0/, "").split("?")[0];
  const at = clean.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const rest = clean.slice(at + "/node_modules/".length).split("/");
  const name = rest[0].startsWith("@") ? `${rest[0]}/${rest[1]}` : rest[0];
  return { name, dir: clean.slice(0, at + "/node_modules/".length) + name };
}

function licenceText(dir) {
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying|ofl)(\.|$)/i.test(f));
  return file ? readFileSync(join(dir, file), "utf8").trim() : null;
}

// `always`: packages whose output reaches the page without being a module of the bundle (the
// style-sheet generator's own base styles).
export function notices({ file, always = [] }) {
  let root = process.cwd();
  return {
    name: "quenlivar-notices",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    generateBundle() {
      const packages = new Map();
      for (const id of this.getModuleIds()) {
        const found = packageOf(id);
        if (found) packages.set(found.name, found.dir);
      }
      for (const name of always) packages.set(name, join(root, "node_modules", name));
      const parts = [];
      for (const name of [...packages.keys()].sort()) {
        const dir = packages.get(name);
        if (!existsSync(join(dir, "package.json"))) continue;
        const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
        const text = licenceText(dir);
        if (!text) this.error(`${name} ships no licence file`);
        parts.push(`${meta.name} ${meta.version} (${meta.license})\n\n${text}\n`);
      }
      const target = resolve(root, file);
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(
        target,
        "Quenlivar's page contains the following third-party software and fonts.\n\n" +
          parts.join("\n" + "-".repeat(72) + "\n\n"),
      );
    },
  };
}
