// What the hub says about itself, read from its own API on the page's origin. Every answer is outside input:
// callers get plain values back and put them on the page as text only.

const REQUEST_TIMEOUT_MS = 5000;

// GET a JSON route of the hub: {status, body}, with body null when the answer is not JSON. A request that does
// not finish in time, or never reaches the hub, gives status 0.
export async function getJson(path, fetchImpl = fetch) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetchImpl(path, {
      signal: controller.signal,
      cache: "no-store",
      credentials: "same-origin",
      headers: { Accept: "application/json" },
    });
    let body = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    return { status: response.status, body };
  } catch {
    return { status: 0, body: null };
  } finally {
    clearTimeout(timer);
  }
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const textOrNull = (value) => (typeof value === "string" ? value : null);

// GET /api/health: {state: "ok" | "starting" | "unreachable", version}.
export async function readHealth(fetchImpl) {
  const { status, body } = await getJson("/api/health", fetchImpl);
  const version = isObject(body) ? textOrNull(body.version) : null;
  if (status === 200 && isObject(body) && body.ok === true) return { state: "ok", version };
  if (status === 0) return { state: "unreachable", version: null };
  return { state: "starting", version };
}

// GET /api/hub: the hub's name, or null.
export async function readHubName(fetchImpl) {
  const { status, body } = await getJson("/api/hub", fetchImpl);
  return status === 200 && isObject(body) ? textOrNull(body.name) : null;
}

// GET /api/version: {commit, branch} (each text or null), or null.
export async function readBuild(fetchImpl) {
  const { status, body } = await getJson("/api/version", fetchImpl);
  if (status !== 200 || !isObject(body)) return null;
  return { commit: textOrNull(body.commit), branch: textOrNull(body.branch) };
}

// GET /api/nodes: the registered nodes as [{name, type, lastSeen}] (texts or null), or null when the hub does
// not answer with a list.
export async function readNodes(fetchImpl) {
  const { status, body } = await getJson("/api/nodes", fetchImpl);
  if (status !== 200 || !isObject(body) || !Array.isArray(body.nodes)) return null;
  return body.nodes.filter(isObject).map((node) => ({
    name: textOrNull(node.name),
    type: textOrNull(node.type),
    lastSeen: textOrNull(node.last_seen_at),
  }));
}
