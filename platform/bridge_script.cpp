#include "platform/bridge_script.h"

#include "common/json.h"

namespace qv {

namespace {

// `post(text)` must return a promise of null (accepted: the answer comes later through deliver)
// or of an error text (refused at once). Replies and events share deliver's one ordered stream;
// event handlers run synchronously while a reply settles its promise, so an event queued before a
// reply is always seen first. deliver takes the program's batch as JSON text and reads it with
// JSON.parse: data, never a program, and read many times faster than the same text as script.
constexpr std::string_view kCore = R"JS(
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const call = (cmd, args) => {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      Promise.resolve()
        .then(() => post(text))
        .then(
          (refusal) => {
            if (typeof refusal === "string" && pending.delete(id)) reject(refusal);
          },
          (e) => {
            if (pending.delete(id)) reject(String((e && e.message) || e));
          },
        );
    });
  };
  const deliver = (text) => {
    for (const m of JSON.parse(text)) {
      if (m.kind === "event") {
        const set = listeners.get(m.event);
        if (!set) continue;
        for (const h of [...set]) {
          try { h(m.payload); } catch (e) { console.error(e); }
        }
        continue;
      }
      const p = pending.get(m.id);
      if (!p) continue;
      pending.delete(m.id);
      (m.kind === "resolve" ? p.resolve : p.reject)(m.value);
    }
  };
  const api = {
    invoke: (cmd, args = {}) => call(cmd, args),
    listen: (name, handler) => {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const h = (payload) => handler(payload);
      set.add(h);
      return Promise.resolve(() => { set.delete(h); });
    },
    convertFileSrc: (path, protocol = "asset") => assetPrefix + encodeURIComponent(path),
    dialog: Object.freeze({ open: (options = {}) => call("plugin:dialog|open", options) }),
    __deliver: deliver,
  };
  Object.defineProperty(window, "__QUENLIVAR__", {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
)JS";

std::string wrap(std::string_view transport) {
  return "(() => {\n  if (window.__QUENLIVAR__) return;\n" + std::string(transport) + std::string(kCore) + "})();\n";
}

// A text as a JavaScript string literal, never pasted raw.
std::string js_literal(std::string_view text) { return Json(std::string(text)).dump(-1, ' ', true); }

}  // namespace

std::string deliver_argument_name(size_t index) { return "t" + std::to_string(index); }

std::string deliver_function_body(size_t texts) {
  std::string list;
  for (size_t i = 0; i < texts; ++i) list += (i ? "," : "") + deliver_argument_name(i);
  return "for (const text of [" + list + "]) window.__QUENLIVAR__?.__deliver(text);";
}

std::string window_bridge_script(std::string_view asset_prefix, std::string_view page_origin) {
  // Only a page of our own origin gets the bridge.
  std::string guard = "  if (location.protocol + \"//\" + location.host !== " + js_literal(page_origin) + ") return;\n";
  return wrap(guard + "  const assetPrefix = " + js_literal(asset_prefix) + R"JS(;
  const post = (text) => window.webkit.messageHandlers.quenlivar.postMessage(text);
)JS");
}

std::string loopback_bridge_script(std::string_view token) {
  return wrap("  const token = " + js_literal(token) + R"JS(;
  const assetPrefix = location.origin + "/asset/";
  const opened = new Promise((resolve) => {
    const es = new EventSource("/__shell/events?token=" + encodeURIComponent(token));
    es.onopen = () => resolve();
    es.onmessage = (e) => deliver(e.data);
  });
  const post = (text) =>
    opened
      .then(() => fetch("/__shell/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quenlivar-Token": token },
        body: text,
      }))
      .then(async (r) => (r.ok ? null : (await r.text()) || ("HTTP " + r.status)));
)JS");
}

}  // namespace qv
