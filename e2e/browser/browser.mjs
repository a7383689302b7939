// Drives a system browser for the end-to-end tests: Debian's Chromium through the DevTools protocol
// or Debian's Firefox ESR through WebDriver BiDi, both with puppeteer-core. Reads one JSON command
// per line on stdin and answers each with one JSON line on stdout, {"ok": true, "value": ...} or
// {"ok": false, "error"}.
//
// Usage: node browser.mjs chromium|firefox
//
// Commands:
//   {"cmd": "launch", "publicOrigin": "127.0.0.1:PORT" | null, "permission": {"origin", "setting"} | null}
//       starts the browser with a fresh profile (closing any earlier one). publicOrigin makes
//       the browser treat pages from that address as public, so their requests to loopback are
//       guarded by the loopback permission; permission sets that permission for an origin first.
//   {"cmd": "goto", "url"}                    opens the URL and waits for its load event
//   {"cmd": "evaluate", "expression"}         evaluates a JavaScript expression in the page
//                                             (a promise is awaited) and answers its JSON value
//   {"cmd": "waitFor", "expression", "timeoutMs"}  waits until the expression is truthy
//   {"cmd": "fill", "selector", "value"} / {"cmd": "click", "selector"}
//   {"cmd": "screenshot", "path"}             saves a full-page PNG
//   {"cmd": "requests", "prefix"}             URLs the page requested that start with prefix
//   {"cmd": "version"}                        the browser's product and version
//   {"cmd": "close"}                          closes the browser and ends the driver
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import puppeteer from "puppeteer-core";

// The permission that decides about requests from a public or private page to loopback, under
// the same name in both browsers.
const LOOPBACK_PERMISSION = "loopback-network";
const VIEWPORT = { width: 900, height: 760 };

const BROWSERS = {
  chromium: {
    executable: process.env.QEL_CHROMIUM || "/usr/bin/chromium",
    options({ publicOrigin, resolveToLoopback }) {
      // Headless start that works as root on a closed network; the background-networking
      // switches keep Chromium from reaching for outside hosts.
      const args = [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ];
      if (publicOrigin) args.push("--ip-address-space-overrides=" + publicOrigin + "=public");
      if (resolveToLoopback) {
        // The site's name and every name under it, as its own DNS could answer.
        args.push("--host-resolver-rules=MAP " + resolveToLoopback + " 127.0.0.1, MAP *." +
                  resolveToLoopback + " 127.0.0.1");
      }
      return { browser: "chrome", args };
    },
  },
  firefox: {
    executable: process.env.QEL_FIREFOX || "/usr/bin/firefox-esr",
    options({ publicOrigin, resolveToLoopback }) {
      // Written to the temporary profile's user.js next to puppeteer's own quiet-start prefs.
      const prefs = {};
      if (publicOrigin) prefs["network.lna.address_space.public.override"] = publicOrigin;
      if (resolveToLoopback) prefs["network.dns.forceResolve"] = "127.0.0.1";
      return { browser: "firefox", extraPrefsFirefox: prefs };
    },
  },
};

const kind = process.argv[2] || "chromium";
const target = BROWSERS[kind];
if (!target) {
  process.stderr.write("unknown browser: " + kind + " (chromium or firefox)\n");
  process.exit(2);
}

let browser = null;
let profileDir = null;
let page = null;
let requested = [];

async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
  page = null;
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
  profileDir = null;
}

async function launchBrowser({ publicOrigin = null, resolveToLoopback = null, permission = null }) {
  await closeBrowser();
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "qel-" + kind + "-"));
  browser = await puppeteer.launch({
    ...target.options({ publicOrigin, resolveToLoopback }),
    // The test pages of a public site are served with a certificate made for the test.
    acceptInsecureCerts: true,
    executablePath: target.executable,
    headless: true,
    userDataDir: profileDir,
    defaultViewport: VIEWPORT,
  });
  if (permission) {
    await browser.defaultBrowserContext().setPermission(permission.origin, {
      permission: { name: LOOPBACK_PERMISSION },
      state: permission.setting,
    });
  }
  page = (await browser.pages())[0] || (await browser.newPage());
  requested = [];
  page.on("request", (request) => requested.push(request.url()));
  recordOtherNavigations(page);
  page.on("console", (message) => process.stderr.write("[page] " + message.text() + "\n"));
  return null;
}

// Over WebDriver BiDi, a navigation to a URL the browser hands to another application (such as
// the app's own scheme) starts no network request, so no "request" event reports it; the BiDi
// session's navigation events do. (puppeteer keeps that session on its BiDi objects without a
// public accessor; the version is pinned in the lock file.)
function recordOtherNavigations(target) {
  const context = target.mainFrame().browsingContext;
  const session = context && context.userContext && context.userContext.browser.session;
  if (!session) return;  // Chromium: the DevTools protocol reports these as requests
  session.on("browsingContext.navigationStarted", (info) => {
    if (info.context === context.id && !/^(https?|about|data|blob):/i.test(info.url)) {
      requested.push(info.url);
    }
  });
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
    const handle = await needPage().waitForFunction(expression, { timeout: timeoutMs, polling: 50 });
    const value = await handle.jsonValue();
    await handle.dispose();
    return value;
  },
  // Sets the field's value as an edit would, with its input and change events. (Typed input is
  // not needed here, and puppeteer's locator fill lost some values in Chromium.)
  fill: async ({ selector, value }) => {
    await needPage().$eval(selector, (field, text) => {
      field.focus();
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new Event("change", { bubbles: true }));
    }, value);
    return null;
  },
  // A DOM click: the page's handlers run as for the user's click. (Synthetic mouse input stops
  // reaching a headless Chromium page once it was sent to an application's scheme.)
  click: async ({ selector }) => {
    await needPage().$eval(selector, (element) => element.click());
    return null;
  },
  screenshot: async ({ path: file }) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await needPage().screenshot({ path: file, fullPage: true });
    return file;
  },
  requests: ({ prefix = "" }) => requested.filter((url) => url.startsWith(prefix)),
  version: () => browser.version(),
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
