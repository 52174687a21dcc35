// A small page for the desktop shell: shows the product name and the state of the main window.
const ipc = window.__VELTROM_IPC__;
const app = document.getElementById("app");
const title = document.createElement("h1");
title.textContent = "Veltrom";
app.appendChild(title);

if (ipc) {
  ipc.invoke("window_get_state").then((state) => {
    const line = document.createElement("p");
    line.textContent = state.visible ? "" : "…";
    app.appendChild(line);
  }, () => {});
}
