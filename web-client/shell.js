// Everything the web client asks of the desktop shell, and what it does instead in a plain browser or where the
// shell refuses. The shell is recognised by its page API object alone; nothing the URL says about the window
// is trusted to decide that.
//
// Only four commands are ever called, with exactly these names.
export const LIST_MONITORS = "plugin:keelbay|list_monitors";
export const OPEN_DESKTOP_WINDOW = "plugin:keelbay|open_desktop_window";
export const CHECK_UPDATE = "plugin:keelbay|check_update";
export const INSTALL_UPDATE = "plugin:keelbay|install_update";

// The shell's page API, or null when the page runs outside the shell.
export function shellApi(win) {
  const api = win.__NATIVE__;
  return api && typeof api.invoke === "function" ? api : null;
}

// The query parameters the shell puts on a window's URL. "monitor" counts only as a plain decimal integer, 0 or
// more; anything else reads as absent (null), as does a missing parameter.
export function readPageParams(search) {
  const params = new URLSearchParams(search);
  const monitorText = params.get("monitor");
  let monitor = null;
  if (monitorText !== null && /^[0-9]+$/.test(monitorText)) {
    const value = Number(monitorText);
    if (Number.isSafeInteger(value)) monitor = value;
  }
  return {
    monitor,
    desktop: params.get("desktop"),
    screenId: params.get("screen_id"),
    workspace: params.get("workspace"),
  };
}

// What this page is: a desktop (a desktop window of the shell, or a desktop opened as a browser tab), the main
// screen (monitor 0 or none given), or a further screen. A desktop window carries "desktop" and no "monitor", so
// the missing monitor must not make it the main screen.
export function screenRole(params) {
  if (params.desktop !== null) return { kind: "desktop", label: params.desktop };
  if (params.monitor === null || params.monitor === 0) return { kind: "main" };
  return { kind: "further", monitor: params.monitor };
}

// A desktop window of the shell may call no command (no capability covers it), so the actions that need one
// cannot be used there. Known from the page's own address and the presence of the shell; the shell enforces
// the refusal, this only spares the user a request that cannot succeed.
export function inDesktopWindow(api, params) {
  return api !== null && params.desktop !== null;
}

// The one screen a browser knows about, in the shell's monitor form.
export function browserMonitor(win) {
  const ratio = Number(win.devicePixelRatio);
  return {
    index: 0,
    x: win.screenX,
    y: win.screenY,
    w: win.screen.width,
    h: win.screen.height,
    scale: ratio > 0 ? ratio : 1,
    is_primary: true,
  };
}

// The monitor this page lays itself out on: the shell's entry whose index is the page's "monitor" (0 when
// absent), else the shell's first entry; the browser's own screen when the shell is absent, refuses, or knows no
// monitor. Answers {source: "shell" | "browser", monitor}.
export async function pageMonitor(api, params, win) {
  if (api) {
    let list = null;
    try {
      list = await api.invoke(LIST_MONITORS);
    } catch {
      list = null;
    }
    if (Array.isArray(list) && list.length > 0) {
      const wanted = params.monitor ?? 0;
      const entry = list.find((item) => item !== null && typeof item === "object" && item.index === wanted);
      return { source: "shell", monitor: entry ?? list[0] };
    }
  }
  return { source: "browser", monitor: browserMonitor(win) };
}

// The address of a desktop opened as a browser tab: this origin, "/?desktop=browser", then the screen and the
// workspace when given.
export function browserDesktopUrl(origin, screenId, workspaceId) {
  const query = new URLSearchParams();
  query.append("desktop", "browser");
  if (screenId !== null) query.append("screen_id", screenId);
  if (workspaceId !== null) query.append("workspace", workspaceId);
  return `${origin}/?${query}`;
}

// Opens a browser tab at `url` in a new browsing context without an opener. The blank tab is opened first and
// cut loose before it navigates: with "noopener" the browser answers null whether or not a tab opened, and a web
// view that refuses new windows (as the shell's do) must not be reported as having opened one. True when a tab
// opened.
export function openBrowserTab(win, url) {
  let tab = null;
  try {
    tab = win.open("", "_blank");
  } catch {
    tab = null;
  }
  if (!tab) return false;
  tab.opener = null;
  tab.location.replace(url);
  return true;
}

const isPlainObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Opens a desktop: a desktop window of the shell, or a browser tab without an opener when there is no shell, it
// refuses, or its answer is not the object that describes the new window. Answers {kind: "window", label,
// fullscreen}, {kind: "tab", url}, or {kind: "none", url, error} when not even a tab could open; `error` is why
// the shell could not open a window, or null (no shell, a refusal of this window, or no reason given).
export async function openDesktop(api, request, win) {
  const args = {
    screenId: request.screenId ?? null,
    workspaceId: request.workspaceId ?? null,
    fullscreen: request.fullscreen === true,
  };
  let error = null;
  if (api) {
    let answer;
    try {
      answer = await api.invoke(OPEN_DESKTOP_WINDOW, args);
    } catch (rejection) {
      // Refused (a desktop window may call nothing) or failed: a browser tab instead.
      const text = rejectionText(rejection);
      if (!isAclRefusal(text)) error = text;
    }
    if (isPlainObject(answer)) {
      return {
        kind: "window",
        label: typeof answer.label === "string" ? answer.label : null,
        fullscreen: answer.fullscreen === true,
      };
    }
  }
  const url = browserDesktopUrl(win.location.origin, args.screenId, args.workspaceId);
  return openBrowserTab(win, url) ? { kind: "tab", url } : { kind: "none", url, error };
}

// A rejection as text: the shell rejects with a string, anything else is described rather than trusted.
export function rejectionText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "unknown error";
}

// The framework's refusal of a command that no capability grants this window. Its text names the command in
// the framework's own terms, which mean nothing to a user.
export function isAclRefusal(text) {
  return /^Command \S+ not allowed by ACL$/.test(text);
}

// Checks for an update and installs it when one is available. `report` hears each step:
//   {step: "unavailable"}                 no shell
//   {step: "checking"}
//   {step: "check-failed", error}
//   {step: "check-refused"}               this window may not check (the framework's refusal)
//   {step: "none", current}               nothing newer is published
//   {step: "installing", version, notes}  the shell restarts into it when done, so nothing follows on success
//   {step: "install-failed", version, error}
//   {step: "install-refused", version}    this window may not install
export async function checkAndInstall(api, report) {
  if (!api) {
    report({ step: "unavailable" });
    return;
  }
  report({ step: "checking" });
  let status;
  try {
    status = await api.invoke(CHECK_UPDATE);
  } catch (error) {
    const text = rejectionText(error);
    report(isAclRefusal(text) ? { step: "check-refused" } : { step: "check-failed", error: text });
    return;
  }
  const current = status !== null && typeof status === "object" ? status.current : undefined;
  if (status === null || typeof status !== "object" || status.available !== true) {
    report({ step: "none", current: typeof current === "string" ? current : null });
    return;
  }
  const version = typeof status.version === "string" ? status.version : null;
  report({ step: "installing", version, notes: typeof status.notes === "string" ? status.notes : null });
  try {
    await api.invoke(INSTALL_UPDATE);
  } catch (error) {
    const text = rejectionText(error);
    report(isAclRefusal(text) ? { step: "install-refused", version } : { step: "install-failed", version, error: text });
  }
}
