// Drives the system Chromium for the end-to-end tests: reads one JSON command per line on stdin and
// answers each with one JSON line on stdout, {"ok": true, "value": ...} or {"ok": false, "error"}.
//
// Commands:
//   {"cmd": "launch", "publicOrigin": "127.0.0.1:PORT" | null, "permission": {"origin", "setting"} | null}
//       starts a browser with a fresh profile (closing any earlier one). publicOrigin makes
//       Chromium treat pages from that address as public, so their requests to loopback are
//       guarded by the loopback permission; permission sets that permission for an origin first.
//   {"cmd": "goto", "url"}                    opens the URL and waits for its load event
//   {"cmd": "evaluate", "expression"}         evaluates a JavaScript expression in the page
//                                             (a promise is awaited) and answers its JSON value
//   {"cmd": "waitFor", "expression", "timeoutMs"}  waits until the expression is truthy
//   {"cmd": "fill", "selector", "value"} / {"cmd": "click", "selector"} / {"cmd": "check", "selector"}
//   {"cmd": "screenshot", "path"}             saves a full-page PNG
//   {"cmd": "requests", "prefix"}             URLs the page requested that start with prefix
//   {"cmd": "close"}                          closes the browser and ends the driver
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.QEL_CHROMIUM || "/usr/bin/chromium";
// Headless start that works as root on a closed network; the background-networking switches
// keep Chromium from reaching for outside hosts.
const BASE_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
// The permission that decides about requests from a public or private page to loopback.
const LOOPBACK_PERMISSION = "loopback-network";

let context = null;
let profileDir = null;
let page = null;
let requested = [];

async function closeBrowser() {
  if (context) await context.close();
  context = null;
  page = null;
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  profileDir = null;
}

async function launchBrowser({ publicOrigin = null, permission = null }) {
  await closeBrowser();
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "qel-chromium-"));
  const args = [...BASE_ARGS];
  if (publicOrigin) args.push("--ip-address-space-overrides=" + publicOrigin + "=public");
  // A persistent context is the browser's default one, the context Browser.setPermission
  // addresses when no context id is given.
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    viewport: { width: 900, height: 760 },
  });
  page = context.pages()[0] || (await context.newPage());
  requested = [];
  page.on("request", (request) => requested.push(request.url()));
  page.on("console", (message) => process.stderr.write("[page] " + message.text() + "\n"));
  if (permission) {
    // Chromium drops the permissions a DevTools session set when that session detaches, so the
    // session stays open as long as the browser.
    const session = await context.newCDPSession(page);
    await session.send("Browser.setPermission", {
      permission: { name: LOOPBACK_PERMISSION },
      setting: permission.setting,
      origin: permission.origin,
    });
  }
  return null;
}

function needPage() {
  if (!page) throw new Error("no browser: send launch first");
  return page;
}

const COMMANDS = {
  launch: launchBrowser,
  goto: async ({ url }) => {
    await needPage().goto(url, { waitUntil: "load" });
    return null;
  },
  evaluate: ({ expression }) => needPage().evaluate(expression),
  waitFor: async ({ expression, timeoutMs = 20000 }) => {
    const handle = await needPage().waitForFunction(expression, null, { timeout: timeoutMs, polling: 50 });
    const value = await handle.jsonValue();
    await handle.dispose();
    return value;
  },
  fill: async ({ selector, value }) => {
    await needPage().fill(selector, value);
    return null;
  },
  click: async ({ selector }) => {
    await needPage().click(selector);
    return null;
  },
  check: async ({ selector }) => {
    await needPage().check(selector);
    return null;
  },
  screenshot: async ({ path: file }) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await needPage().screenshot({ path: file, fullPage: true });
    return file;
  },
  requests: ({ prefix = "" }) => requested.filter((url) => url.startsWith(prefix)),
  close: async () => {
    await closeBrowser();
    return null;
  },
};

function reply(answer) {
  process.stdout.write(JSON.stringify(answer) + "\n");
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let command;
  try {
    command = JSON.parse(line);
    const handler = COMMANDS[command.cmd];
    if (!handler) throw new Error("unknown command: " + command.cmd);
    const value = await handler(command);
    reply({ ok: true, value: value === undefined ? null : value });
  } catch (error) {
    reply({ ok: false, error: String(error && error.stack ? error.stack : error) });
  }
  if (command && command.cmd === "close") break;
}
await closeBrowser();
