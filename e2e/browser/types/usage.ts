// A page's typed use of the package, compiled with `tsc --noEmit` against the package's own
// declarations (resolved through its package.json, as a consumer's project resolves it). A
// declaration that stops fitting what the module returns or accepts breaks this file.
import QelAssistant, {
  APP_SCHEME,
  DEFAULT_DETECT_TIMEOUT_MS,
  DEFAULT_LAUNCH_TIMEOUT_MS,
  INVALID_ADDRESS_MESSAGE,
  POLICY_REFUSAL_PREFIX,
  SERVICE_ORIGIN,
  UNIDENTIFIED_CALLER_MESSAGE,
  appUrl,
  detect,
  launch,
  queryEscape,
  type DetectResult,
  type LaunchResult,
} from "qel-assistant";

// Results as the module resolves them: each shape is assignable to the declared union.
const shapes: DetectResult[] = [
  { state: "ok", installed: true, version: "3.2.1.0", mainAppRunning: false },
  { state: "ok", installed: false, version: "", mainAppRunning: false },
  { state: "unreachable" },
  { state: "blocked" },
  { state: "policy", message: POLICY_REFUSAL_PREFIX + "this site may not use the service (AllowedOrigins)" },
];
const answers: LaunchResult[] = [
  { ok: true },
  { ok: true, fallback: true, url: "qel-assistant://open?url=https%3A%2F%2Fexample.com%2F" },
  { ok: false, status: 400, message: INVALID_ADDRESS_MESSAGE },
  { ok: false, status: 0, message: "the service is not reachable" },
  { ok: false, status: 403, message: POLICY_REFUSAL_PREFIX + "opening the application is turned off (LaunchDisabled)", policy: true },
  { ok: false, status: 403, message: UNIDENTIFIED_CALLER_MESSAGE, unidentified: true },
  { ok: true, fallback: true, url: "qel-assistant://open", unidentified: true },
];

function describeStatus(status: DetectResult): string {
  switch (status.state) {
    case "ok":
      // Narrowed: the fields exist only on an answer.
      return status.installed ? "v" + status.version + (status.mainAppRunning ? " running" : "") : "absent";
    case "unreachable":
      return "not reachable";
    case "blocked":
      return "blocked";
    case "policy":
      // Narrowed: only a refusal carries the service's text.
      return status.message;
  }
}

function describeLaunch(answer: LaunchResult): string {
  if (!answer.ok) return answer.status === 0 ? answer.message : "error " + answer.status;
  if (answer.fallback) return "asked the browser to open " + answer.url;
  return "opened";
}

export async function page(): Promise<string[]> {
  const status = await detect({ timeoutMs: DEFAULT_DETECT_TIMEOUT_MS });
  const plain = await detect();
  const opened = await launch("https://example.com/", { fallback: true, timeoutMs: DEFAULT_LAUNCH_TIMEOUT_MS });
  const bare = await launch("");
  const link: string | null = appUrl("https://example.com/a b");
  const escaped: string = queryEscape("a b");
  const origin: "http://127.0.0.1:38247" = SERVICE_ORIGIN;
  const scheme: "qel-assistant" = APP_SCHEME;
  // The default export and the global carry the same functions.
  const viaDefault: Promise<DetectResult> = QelAssistant.detect({ timeoutMs: 500 });
  const viaGlobal = globalThis.QelAssistant?.launch("https://example.com/");
  await Promise.all([viaDefault, viaGlobal]);
  return [
    ...shapes.map(describeStatus),
    ...answers.map(describeLaunch),
    describeStatus(status),
    describeStatus(plain),
    describeLaunch(opened),
    describeLaunch(bare),
    link ?? "refused",
    escaped,
    origin,
    scheme,
  ];
}

// Misuse the declarations must reject.
// @ts-expect-error an address is text
launch(42);
// @ts-expect-error no such option
detect({ timeout: 5 });
// @ts-expect-error no version unless the service answered
((s: DetectResult) => s.version)(shapes[0]);
// @ts-expect-error a failed launch has no url
((a: LaunchResult) => a.ok === false && a.url)(answers[0]);
