// The hub's placeholder page: its name, its health, and which monitor's window shows it. Every value from the
// network or the URL goes in through textContent, never as markup.
"use strict";

const HEALTH_INTERVAL_MS = 5000;

function setText(id, text) {
  document.getElementById(id).textContent = text;
}

// "monitor" is the index of the monitor whose main window loads this page; anything but a small whole number
// is shown as absent.
function monitorFromQuery(search) {
  const value = new URLSearchParams(search).get("monitor");
  return value !== null && /^\d{1,3}$/.test(value) ? Number(value) : null;
}

async function fetchJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  const body = await response.json().catch(() => ({}));
  return { status: response.status, body };
}

async function showHub() {
  try {
    const { body } = await fetchJson("/api/hub");
    if (typeof body.name === "string" && body.name) {
      setText("hub-name", body.name);
      document.title = `${body.name} — Ostrel hub`;
    }
    if (typeof body.version === "string") setText("version", body.version);
  } catch {
    // The name is decoration; health below reports an unreachable hub.
  }
  try {
    const { body } = await fetchJson("/api/version");
    if (typeof body.commit === "string") setText("build", `${body.commit.slice(0, 12)} (${body.branch || "?"})`);
  } catch {
    // Same as above.
  }
}

async function showHealth() {
  const dot = document.getElementById("health-dot");
  let ok = false;
  try {
    const { body } = await fetchJson("/api/health");
    ok = body.ok === true;
  } catch {
    ok = false;
  }
  dot.className = `dot ${ok ? "ok" : "down"}`;
  setText("health-text", ok ? "Healthy" : "Unavailable");
}

const monitor = monitorFromQuery(window.location.search);
setText("monitor", monitor === null ? "—" : String(monitor));
showHub();
showHealth();
setInterval(showHealth, HEALTH_INTERVAL_MS);
