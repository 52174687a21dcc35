// A small page for the desktop shell: the product name, the session state and the last event
// that the back end sent.
import { available, invoke, listen } from "./ipc.js";

const BACKEND_EVENTS = [
  "ptt-state",
  "okey-seat-view",
  "okey-move-rejected",
  "okey-transport-state",
  "okey-signal-out",
];

function line(id) {
  const p = document.createElement("p");
  p.id = id;
  return p;
}

const root = document.getElementById("app");
const title = document.createElement("h1");
title.textContent = "Veltrom";
const session = line("session");
const lastEvent = line("last-event");
root.append(title, session, lastEvent);

function describeSession(snapshot) {
  if (!snapshot || typeof snapshot !== "object") return "";
  if (snapshot.authenticated && snapshot.user) {
    return `Oturum açık: ${snapshot.user.displayName || snapshot.user.username || ""}`;
  }
  return `Oturum: ${snapshot.state}`;
}

async function showSession() {
  try {
    session.textContent = describeSession(await invoke("auth_session_status"));
  } catch (error) {
    // Without the session commands the back end does not know the command.
    session.textContent = "";
  }
  session.dataset.ready = "true";
}

async function followEvents() {
  for (const name of BACKEND_EVENTS) {
    await listen(name, (event) => {
      lastEvent.textContent = event.event;
      lastEvent.dataset.payload = JSON.stringify(event.payload);
    });
  }
  lastEvent.dataset.listening = "true";
}

if (available) {
  showSession();
  followEvents().catch(() => {});
}
