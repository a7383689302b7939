// Type declarations for qel-assistant.js: the public functions and constants, and the results
// exactly as the module resolves them.

/** Where the helper service answers. */
export declare const SERVICE_ORIGIN: "http://127.0.0.1:38247";
/** The main application's own URL scheme. */
export declare const APP_SCHEME: "qel-assistant";
export declare const DEFAULT_DETECT_TIMEOUT_MS: 3000;
export declare const DEFAULT_LAUNCH_TIMEOUT_MS: 10000;
/** The service's text for an address it refuses, also used when the fallback refuses one. */
export declare const INVALID_ADDRESS_MESSAGE: "invalid url: only http/https allowed";
/** The start of every answer a policy of the computer's administrator refused. */
export declare const POLICY_REFUSAL_PREFIX: "refused by administrator policy: ";
/**
 * The service's text for a launch whose caller it could not identify (it opens the application
 * only for a program it found in a user's session).
 */
export declare const UNIDENTIFIED_CALLER_MESSAGE: "launch refused: the caller could not be identified";

export interface DetectOptions {
  /** Settle no later than this many milliseconds after the call (default 3000). */
  timeoutMs?: number;
}

/** The service answered. */
export interface ServiceAnswered {
  state: "ok";
  /** Whether the main application is installed. */
  installed: boolean;
  /** "a.b.c.d", or "" when the application has no version (or is not installed). */
  version: string;
  /** Whether a process of the main application runs. */
  mainAppRunning: boolean;
}

/** Nothing answered: the service is not installed or not running. */
export interface ServiceUnreachable {
  state: "unreachable";
}

/**
 * The browser's loopback permission ("apps on this device") is denied for the page, or the
 * browser was still waiting for the user's answer when the time ran out.
 */
export interface ServiceBlocked {
  state: "blocked";
}

/**
 * The service runs, but a policy of the computer's administrator does not let this site use it.
 * Only the user's IT department can change that.
 */
export interface ServiceRefusedByPolicy {
  state: "policy";
  /** The service's text; starts with POLICY_REFUSAL_PREFIX. */
  message: string;
}

export type DetectResult =
  | ServiceAnswered
  | ServiceUnreachable
  | ServiceBlocked
  | ServiceRefusedByPolicy;

export interface LaunchOptions {
  /**
   * When the service cannot be reached, or refuses the launch because it could not identify the
   * caller, send the browser to the application's own URL instead (default false).
   */
  fallback?: boolean;
  /** Give up waiting for the service after this many milliseconds (default 10000). */
  timeoutMs?: number;
}

/** The service started the application. */
export interface Launched {
  ok: true;
  fallback?: undefined;
}

/**
 * The service was not reachable, or could not identify the caller; the browser was sent to `url`
 * (the user may be asked first).
 */
export interface LaunchedByBrowser {
  ok: true;
  fallback: true;
  url: string;
  /** Present, and true, when the service refused the launch as from an unidentified caller. */
  unidentified?: true;
}

/**
 * Not opened. `status` is the service's own status (400 for an address it refuses, 403 for a site
 * or a launch the administrator's policy refuses, or for a caller the service could not identify,
 * 500 when starting failed) with its text as `message`, or 0 when no answer came.
 */
export interface LaunchFailed {
  ok: false;
  status: number;
  message: string;
  /** Present, and true, exactly when a policy of the computer's administrator refused it. */
  policy?: true;
  /**
   * Present, and true, exactly when the service refused it because it could not identify the
   * caller (`message` is UNIDENTIFIED_CALLER_MESSAGE); the fallback option opens the
   * application's own URL instead.
   */
  unidentified?: true;
}

export type LaunchResult = Launched | LaunchedByBrowser | LaunchFailed;

/** Finds out whether the helper service answers and what it reports. Never rejects. */
export declare function detect(options?: DetectOptions): Promise<DetectResult>;

/**
 * Asks the service to open the main application on an http or https address ("" opens it
 * without one). Never rejects.
 */
export declare function launch(address: string, options?: LaunchOptions): Promise<LaunchResult>;

/** The application's own URL for `address`, as the service builds it; null when it refuses one. */
export declare function appUrl(address: string): string | null;

/** Query-component encoding of the UTF-8 bytes of `text` ("+" for a space, %XX upper case). */
export declare function queryEscape(text: string): string;

export interface QelAssistantApi {
  readonly SERVICE_ORIGIN: typeof SERVICE_ORIGIN;
  readonly APP_SCHEME: typeof APP_SCHEME;
  readonly DEFAULT_DETECT_TIMEOUT_MS: typeof DEFAULT_DETECT_TIMEOUT_MS;
  readonly DEFAULT_LAUNCH_TIMEOUT_MS: typeof DEFAULT_LAUNCH_TIMEOUT_MS;
  readonly INVALID_ADDRESS_MESSAGE: typeof INVALID_ADDRESS_MESSAGE;
  readonly POLICY_REFUSAL_PREFIX: typeof POLICY_REFUSAL_PREFIX;
  readonly UNIDENTIFIED_CALLER_MESSAGE: typeof UNIDENTIFIED_CALLER_MESSAGE;
  readonly detect: typeof detect;
  readonly launch: typeof launch;
  readonly appUrl: typeof appUrl;
  readonly queryEscape: typeof queryEscape;
}

/** The same functions and constants, frozen; loading the module also sets it as window.QelAssistant. */
declare const api: QelAssistantApi;
export default api;

declare global {
  // Set by loading the module, for pages whose own code is a classic script.
  var QelAssistant: QelAssistantApi | undefined;
}
