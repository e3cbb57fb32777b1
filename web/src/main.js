import "./style.css";
import { invoke, isInShell, listenEvent } from "./shell.js";

const root = document.getElementById("root");
root.innerHTML = `
  <header><h1 class="title">Quenlivar</h1></header>
  <div id="status" class="status" data-state="waiting"></div>
  <main>
    <h2 class="caption">Meetings</h2>
    <ul id="meetings" class="meetings"></ul>
    <p id="message" class="message"></p>
  </main>`;

const status = document.getElementById("status");
const list = document.getElementById("meetings");
const message = document.getElementById("message");

function showMeetings(meetings) {
  list.replaceChildren(
    ...meetings.map((m) => {
      const item = document.createElement("li");
      item.dataset.id = m.id;
      const when = document.createElement("strong");
      when.textContent = new Date(m.createdMs).toLocaleString();
      const detail = document.createElement("span");
      detail.className = "detail";
      detail.textContent = `${Math.round(m.durationMs / 1000)} s · ${m.status}`;
      item.append(when, detail);
      return item;
    }),
  );
  message.textContent = meetings.length === 0 ? "No meetings yet." : "";
}

async function refresh() {
  try {
    showMeetings(await invoke("list_meetings", { query: "" }));
    status.dataset.state = "ready";
  } catch (err) {
    message.textContent = String(err);
    status.dataset.state = "failed";
  }
}

if (isInShell()) {
  listenEvent("meeting-updated", () => refresh());
  refresh();
} else {
  message.textContent = "Open Quenlivar from its own window.";
}
