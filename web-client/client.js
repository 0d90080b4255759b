// The hub's web client: what the hub knows (health, version, build, registered nodes), the screen this page is
// shown on, and the desktop and update actions of the desktop shell. Every value from the network or the URL is
// put on the page with textContent, never as markup.
import { readBuild, readHealth, readHubName, readNodes } from "./hub.js";
import { checkAndInstall, inDesktopWindow, openDesktop, pageMonitor, readPageParams, screenRole, shellApi } from "./shell.js";

const REFRESH_MS = 10000;
// A screen at least this wide (in logical units) gets the two-column layout.
const WIDE_SCREEN = 1600;

const byId = (id) => document.getElementById(id);

function setText(id, text) {
  byId(id).textContent = text;
}

const orDash = (value) => (typeof value === "string" && value !== "" ? value : "—");

function number(value) {
  return typeof value === "number" && Number.isFinite(value) ? String(Math.round(value * 100) / 100) : "?";
}

// ---- this screen ------------------------------------------------------------------------------------------------

function roleText(role) {
  switch (role.kind) {
    case "desktop":
      return role.label === "browser" ? "Desktop in a browser tab" : "Desktop window";
    case "further":
      return `Further screen ${role.monitor}`;
    default:
      return "Main screen";
  }
}

function showParams(params) {
  const role = screenRole(params);
  setText("screen-role", roleText(role));
  byId("screen-role").dataset.kind = role.kind;
  setText("desktop", orDash(params.desktop));
  setText("screen-id", orDash(params.screenId));
  setText("workspace", orDash(params.workspace));
}

// The shell's entry is a monitor's frame: its size at its place on the desktop. A browser knows its screen's
// size but not where that screen lies (the entry's position is the window's), so only the size is shown.
function showMonitor({ source, monitor }) {
  const size = `${number(monitor.w)} × ${number(monitor.h)}`;
  const scale = `scale ${number(monitor.scale)}`;
  setText(
    "screen-frame",
    source === "shell"
      ? `${size} at ${number(monitor.x)}, ${number(monitor.y)} · ${scale} (monitor ${number(monitor.index)})`
      : `${size} · ${scale} (this browser's screen)`,
  );
  byId("screen-frame").dataset.source = source;
  document.body.classList.toggle("wide", typeof monitor.w === "number" && monitor.w >= WIDE_SCREEN);
}

// ---- the hub ----------------------------------------------------------------------------------------------------

const HEALTH = {
  ok: ["ok", "The hub is running"],
  starting: ["wait", "The hub is starting or its database is unavailable"],
  unreachable: ["bad", "The hub cannot be reached"],
};

async function refreshHub() {
  const [health, name, build, nodes] = await Promise.all([readHealth(), readHubName(), readBuild(), readNodes()]);

  const [dot, text] = HEALTH[health.state];
  byId("health-dot").className = `dot ${dot}`;
  setText("health-text", text);
  setText("hub-version", orDash(health.version));
  if (name !== null) setText("hub-name", name);
  setText("hub-build", build === null ? "—" : [build.branch, build.commit].filter((part) => part).join(" @ ") || "—");
  showNodes(nodes);
}

function showNodes(nodes) {
  const rows = byId("node-rows");
  const table = byId("nodes");
  if (nodes === null) {
    table.hidden = true;
    byId("nodes-note").hidden = false;
    setText("nodes-note", "The hub did not list its nodes.");
    return;
  }
  const fresh = nodes.map((node) => {
    const row = document.createElement("tr");
    for (const value of [node.name, node.type, node.lastSeen ?? "never"]) {
      const cell = document.createElement("td");
      cell.textContent = orDash(value);
      row.append(cell);
    }
    return row;
  });
  rows.replaceChildren(...fresh);
  table.hidden = nodes.length === 0;
  setText("nodes-note", nodes.length === 0 ? "No node has registered with this hub yet." : "");
  byId("nodes-note").hidden = nodes.length !== 0;
}

// ---- actions ------------------------------------------------------------------------------------------------

function openMessage(opened) {
  switch (opened.kind) {
    case "window":
      return `Opened ${opened.label ?? "a desktop window"}${opened.fullscreen ? " in full screen" : ""}.`;
    case "tab":
      return "Opened the desktop in a browser tab.";
    default:
      return opened.error === null
        ? "The desktop did not open: this window cannot open a browser tab."
        : `The desktop did not open (${opened.error}), and this window cannot open a browser tab.`;
  }
}

function wireDesktopForm(api, params) {
  const form = byId("open-desktop-form");
  if (inDesktopWindow(api, params)) {
    // A desktop window may call no command and its web view opens no tabs: said at once, as for updates.
    for (const control of form.elements) control.disabled = true;
    const result = byId("open-result");
    result.dataset.kind = "desktop-window";
    result.textContent = "Desktops are opened from the main window of the Ostrel desktop app, not from this window.";
    form.addEventListener("submit", (event) => event.preventDefault());
    return;
  }
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const given = (id) => (byId(id).value === "" ? null : byId(id).value);
    const button = byId("open-desktop");
    button.disabled = true;
    try {
      const opened = await openDesktop(
        api,
        { screenId: given("open-screen-id"), workspaceId: given("open-workspace"), fullscreen: byId("open-fullscreen").checked },
        window,
      );
      const result = byId("open-result");
      result.dataset.kind = opened.kind;
      result.textContent = openMessage(opened);
    } finally {
      button.disabled = false;
    }
  });
}

function updateMessage(state) {
  switch (state.step) {
    case "unavailable":
      return "Updates are installed from the Ostrel desktop app.";
    case "checking":
      return "Checking for updates…";
    case "check-failed":
      return `Could not check for updates: ${state.error}`;
    case "check-refused":
    case "desktop-window":
      return "Updates are checked from the main window of the Ostrel desktop app, not from this window.";
    case "none":
      return state.current === null
        ? "No update is published."
        : `No update is published. Ostrel ${state.current} is the latest version.`;
    case "installing":
      return `Installing Ostrel ${state.version ?? "update"}… Ostrel restarts when it is done.`;
    case "install-failed":
      return `Could not install Ostrel ${state.version ?? "update"}: ${state.error}`;
    case "install-refused":
      return `Ostrel ${state.version ?? "update"} is available; install it from the main window of the Ostrel desktop app.`;
    default:
      return "";
  }
}

function showUpdate(state) {
  const result = byId("update-result");
  result.dataset.step = state.step;
  result.textContent = updateMessage(state);
}

function wireUpdateButton(api, params) {
  const button = byId("check-update");
  if (inDesktopWindow(api, params)) {
    // Said at once rather than after a refused request.
    button.disabled = true;
    showUpdate({ step: "desktop-window" });
    return;
  }
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await checkAndInstall(api, showUpdate);
    } finally {
      button.disabled = false;
    }
  });
}

// ---- start ------------------------------------------------------------------------------------------------------

async function start() {
  const api = shellApi(window);
  const params = readPageParams(window.location.search);
  document.body.dataset.shell = api ? "desktop" : "browser";
  showParams(params);
  wireDesktopForm(api, params);
  wireUpdateButton(api, params);
  const hub = refreshHub();
  showMonitor(await pageMonitor(api, params, window));
  await hub;
  document.body.dataset.ready = "true";
  setInterval(refreshHub, REFRESH_MS);
}

start();
