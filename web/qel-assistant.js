// Talks to the QEL Assistant helper service on this computer from a web page.
//
// An ES module without dependencies:
//   import { detect, launch } from "./qel-assistant.js";
// Loading it also sets window.QelAssistant, so pages without module code of their own can include
//   <script type="module" src="qel-assistant.js"></script>
// and use QelAssistant.detect() / QelAssistant.launch() from classic scripts once DOMContentLoaded
// has fired (a parser-inserted module script always runs before that event). A classic script can
// also load it on demand with import("./qel-assistant.js").
//
// The service answers only on the loopback address. Chromium and Firefox guard requests from public
// (and private-network) pages to loopback with a per-site permission; detect() tells "the browser
// refused" apart from "nothing answers" so a page can tell its user which one to fix.

export const SERVICE_ORIGIN = "http://127.0.0.1:38247";
export const APP_SCHEME = "qel-assistant";
export const DEFAULT_DETECT_TIMEOUT_MS = 3000;
export const DEFAULT_LAUNCH_TIMEOUT_MS = 10000;
export const INVALID_ADDRESS_MESSAGE = "invalid url: only http/https allowed";
// Every answer refused by a policy of the computer's administrator starts with this text: the
// site is not among the allowed ones, opening the application is turned off, or the address's
// host is not allowed. The page cannot change that; the user's IT department can.
export const POLICY_REFUSAL_PREFIX = "refused by administrator policy: ";
// The service's 403 text for a launch whose caller it could not identify: it opens the
// application only for a program it has found in a user's session, as that session's user, and a
// caller it cannot find (one whose connection the system does not name an owner for, or one gone
// before the lookup) could be any account's. The browser itself can still open the application's
// own link in its user's session, which is what the fallback does.
export const UNIDENTIFIED_CALLER_MESSAGE = "launch refused: the caller could not be identified";
const BLOCKED_MESSAGE = "the browser blocked the request to the service";

// Permission names under which browsers have exposed the loopback guard, newest first. Chromium
// 142 and later split the guard into "loopback-network" (this service's case) and
// "local-network" (private addresses, not consulted for loopback); before the split a single
// "local-network-access" permission covered both. Firefox knows only the split names and rejects
// the old one. The first name this browser knows is used: where "loopback-network" exists,
// "local-network-access" no longer decides about loopback requests.
const LOOPBACK_PERMISSION_NAMES = ["loopback-network", "local-network-access"];

// Set when the timer rather than the network ended a request.
const TIMED_OUT = Symbol("timed out");

/**
 * Finds out whether the helper service answers and what it reports. Never rejects; settles no
 * later than timeoutMs after the call.
 *
 * @param {{timeoutMs?: number}} [options]
 * @returns {Promise<{state: "ok", installed: boolean, version: string, mainAppRunning: boolean}
 *                   | {state: "unreachable"} | {state: "blocked"}
 *                   | {state: "policy", message: string}>}
 */
export function detect({ timeoutMs = DEFAULT_DETECT_TIMEOUT_MS } = {}) {
  return new Promise((resolve) => {
    const controller = new AbortController();
    // Looked up before the request so that, should the timer fire first, there is a live
    // PermissionStatus to read without another round trip to the browser.
    let permission = null;
    queryLoopbackPermission().then((status) => { permission = status; });

    let settled = false;
    const finish = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(result);
    };
    const timer = setTimeout(() => {
      controller.abort();
      finish(failureState(permission ? permission.state : null, true));
    }, timeoutMs);

    fetch(SERVICE_ORIGIN + "/ping", loopbackRequest(controller.signal))
      .then(async (response) => {
        if (!response.ok) {
          const message = await answerText(response);
          finish(isPolicyRefusal(message) ? { state: "policy", message } : { state: "unreachable" });
          return;
        }
        const body = await response.json().catch(() => null);
        finish(isPingAnswer(body) ? okState(body) : { state: "unreachable" });
      })
      .catch(async () => {
        if (settled) return;
        // Asked again now: a browser that refused the request has recorded its decision by the
        // time the request fails, while the status looked up earlier may not have caught up.
        const status = await queryLoopbackPermission();
        finish(failureState(status ? status.state : null, false));
      });
  });
}

/**
 * Asks the service to open the main application on `address` (an http or https address; an
 * empty text opens the application without one).
 *
 * Resolves (never rejects) to {ok: true} once the service started the application, or to
 * {ok: false, status, message} with the service's own status and text (400 for an address it
 * refuses, 403 for a site or a launch the administrator's policy refuses, or for a caller the
 * service could not identify, 500 when starting failed); a refusal by a policy of the computer's
 * administrator also carries policy: true (its message starts with POLICY_REFUSAL_PREFIX), the
 * refusal of an unidentified caller unidentified: true (its message is
 * UNIDENTIFIED_CALLER_MESSAGE). Status 0 means no answer, with a
 * message saying whether the
 * browser blocked the request (refused it, or still held it for the user's answer when the time
 * ran out), nothing answered, or the service did not answer in time.
 *
 * With fallback: true, when no answer came from the service because it could not be reached, or
 * when the service refused the launch because it could not identify the caller, the browser is
 * sent to the application's own URL instead (the same URL the service would hand to the system);
 * the answer is then {ok: true, fallback: true, url} (with unidentified: true after that
 * refusal), which says that the browser was asked, not that the application opened. A request
 * that timed out gets no fallback: the service may still be starting the application. No other
 * refusal gets one: the service, or the administrator's policy, said no.
 *
 * @param {string} address
 * @param {{fallback?: boolean, timeoutMs?: number}} [options]
 */
export async function launch(address, { fallback = false, timeoutMs = DEFAULT_LAUNCH_TIMEOUT_MS } = {}) {
  const text = String(address ?? "");
  const query = new URLSearchParams({ url: text });
  const answer = await fetchWithTimeout(SERVICE_ORIGIN + "/launch?" + query, timeoutMs);
  if (answer instanceof Response) {
    if (answer.ok) return { ok: true };
    const message = await answerText(answer);
    const failed = { ok: false, status: answer.status, message };
    if (answer.status === 403 && message === UNIDENTIFIED_CALLER_MESSAGE) {
      return fallback ? { ...openAppDirectly(text), unidentified: true }
                      : { ...failed, unidentified: true };
    }
    return isPolicyRefusal(message) ? { ...failed, policy: true } : failed;
  }

  const timedOut = answer === TIMED_OUT;
  if (!timedOut && fallback) return openAppDirectly(text);
  const status = await queryLoopbackPermission();
  if (failureState(status ? status.state : null, timedOut).state === "blocked") {
    // Also a request the browser was still holding for the user's answer when the timer ended it.
    return { ok: false, status: 0, message: BLOCKED_MESSAGE };
  }
  const message = timedOut ? "no answer from the service within " + timeoutMs + " ms"
                           : "the service is not reachable";
  return { ok: false, status: 0, message };
}

/**
 * The application's own URL for `address`, exactly as the service builds it:
 * "qel-assistant://open" for an empty address, "qel-assistant://open?url=" followed by the
 * query-component encoded address for an http or https address, null for anything else.
 */
export function appUrl(address) {
  const text = String(address ?? "");
  const base = APP_SCHEME + "://open";
  if (text === "") return base;
  if (!isWebAddress(text)) return null;
  return base + "?url=" + queryEscape(text);
}

/**
 * Query-component encoding of the UTF-8 bytes of `text`: ASCII letters, digits and "-_.~" stay,
 * a space becomes "+", every other byte becomes %XX with upper-case hexadecimal digits.
 * (encodeURIComponent leaves !'()* alone and writes spaces as %20, so it does not fit.)
 */
export function queryEscape(text) {
  const bytes = new TextEncoder().encode(String(text));
  let out = "";
  for (const byte of bytes) {
    if (isUnreservedByte(byte)) {
      out += String.fromCharCode(byte);
    } else if (byte === 0x20) {
      out += "+";
    } else {
      out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
    }
  }
  return out;
}

// ---- internals ----

function isUnreservedByte(byte) {
  return (byte >= 0x30 && byte <= 0x39) ||   // 0-9
         (byte >= 0x41 && byte <= 0x5a) ||   // A-Z
         (byte >= 0x61 && byte <= 0x7a) ||   // a-z
         byte === 0x2d || byte === 0x2e || byte === 0x5f || byte === 0x7e;  // - . _ ~
}

// The local counterpart of the service's check, used only before opening the application
// directly: an http or https scheme in any case and no control characters. The service checks
// the whole address more strictly.
function isWebAddress(text) {
  return /^https?:/i.test(text) && !/[\u0000-\u001f\u007f]/.test(text);
}

function openAppDirectly(address) {
  const url = appUrl(address);
  if (url === null) return { ok: false, status: 400, message: INVALID_ADDRESS_MESSAGE };
  // Navigating the page to a URL of a registered application scheme hands it to the system (the
  // browser may ask the user first) and leaves the page where it is.
  globalThis.location.assign(url);
  return { ok: true, fallback: true, url };
}

// The fetch options for a request to the service. targetAddressSpace declares up front that the
// request goes to this device's loopback address: Chromium then lets even an https page make the
// plain-http request and subjects it to the loopback permission. Browsers that do not know the
// member ignore it.
function loopbackRequest(signal) {
  return { method: "GET", cache: "no-store", signal, targetAddressSpace: "loopback" };
}

// A Response, TIMED_OUT, or null when the request failed without an answer.
async function fetchWithTimeout(url, timeoutMs) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  try {
    return await fetch(url, loopbackRequest(controller.signal));
  } catch {
    return timedOut ? TIMED_OUT : null;
  } finally {
    clearTimeout(timer);
  }
}

// The text of an answer the service refused, without its line feed.
async function answerText(response) {
  const text = await response.text().catch(() => "");
  return text.replace(/\n$/, "");
}

// Only the service's own refusals carry the prefix: 403 for the site or for launching, 400 for an
// address's host.
function isPolicyRefusal(message) {
  return message.startsWith(POLICY_REFUSAL_PREFIX);
}

function isPingAnswer(body) {
  return body !== null && typeof body === "object" && body.ok === true &&
         typeof body.installed === "boolean";
}

function okState(body) {
  return {
    state: "ok",
    installed: body.installed,
    version: typeof body.version === "string" ? body.version : "",
    mainAppRunning: body.mainAppRunning === true,
  };
}

// The live PermissionStatus of the loopback guard, or null where the browser has none.
async function queryLoopbackPermission() {
  const permissions = globalThis.navigator && globalThis.navigator.permissions;
  if (!permissions || typeof permissions.query !== "function") return null;
  for (const name of LOOPBACK_PERMISSION_NAMES) {
    try {
      return await permissions.query({ name });
    } catch {
      // Not a permission this browser knows: try the older name.
    }
  }
  return null;
}

// Why a request to the service got no answer, from the loopback permission's state (null when the
// browser has no such permission) and whether the timer ended the request.
//
// A browser that refuses a loopback request fails it with the same TypeError as a closed port,
// so the error says nothing; the permission's state does. Headless Chromium refuses an undecided
// request at once and records "denied"; Firefox holds it (state "prompt") until the user answers,
// and connects first, so a closed port still fails at once there.
// - "granted": the browser let the request through, so nothing answered: unreachable.
// - "denied": the browser refuses such requests from this page: blocked. (Whether the service
//   runs cannot be seen past that refusal; allowing access is the first step either way.)
// - "prompt": no decision is stored. A request that failed at once was not held for a decision:
//   either the page is not subject to the guard (a page on this device's loopback address) or
//   nothing listens: unreachable. A request still pending when the timer fired, from a page the
//   guard applies to, is most likely waiting for the user to answer the browser's question:
//   blocked (not granted). On a loopback page a pending request can only be a service that does
//   not answer: unreachable.
// - null: the browser has no such guard (or does not expose it): unreachable.
function failureState(permissionState, timedOut) {
  if (permissionState === "denied") return { state: "blocked" };
  if (permissionState === "prompt" && timedOut && !pageIsOnLoopback()) return { state: "blocked" };
  return { state: "unreachable" };
}

function pageIsOnLoopback() {
  const host = globalThis.location ? globalThis.location.hostname : "";
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" ||
         /^127\.\d+\.\d+\.\d+$/.test(host);
}

const api = Object.freeze({
  SERVICE_ORIGIN,
  APP_SCHEME,
  DEFAULT_DETECT_TIMEOUT_MS,
  DEFAULT_LAUNCH_TIMEOUT_MS,
  INVALID_ADDRESS_MESSAGE,
  POLICY_REFUSAL_PREFIX,
  UNIDENTIFIED_CALLER_MESSAGE,
  detect,
  launch,
  appUrl,
  queryEscape,
});
globalThis.QelAssistant = api;
export default api;
