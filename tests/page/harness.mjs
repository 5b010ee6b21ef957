// Shared set-up of the browser tests: the page server (the real page table behind the real lookup),
// Debian's headless Chromium, and a fake of the host's page-side API injected before the page's
// own scripts.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const NEW_ISSUE_URL = process.env.BRENVO_NEW_ISSUE_URL ?? "https://brenvo.invalid/issues/new";

export async function startServer() {
  const path = process.env.BRENVO_STATUS_PAGE_SERVER;
  if (!path) throw new Error("BRENVO_STATUS_PAGE_SERVER names no page server");
  const child = spawn(path, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`page server exited with ${code}`)));
    lines.once("line", (line) => resolve(Number(line)));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile (--user-data-dir) and adds --headless.
  return chromium.launch({
    executablePath: process.env.BRENVO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its scripts. `responses` maps a command to {result} or {error}; a command
// without one stays pending until the test settles it.
function installFakeHost({ responses, languages, withApi }) {
  if (languages) {
    Object.defineProperty(Navigator.prototype, "languages", { get: () => languages.list });
    Object.defineProperty(Navigator.prototype, "language", { get: () => languages.language });
  }
  const calls = [];
  const listeners = new Map();
  const pending = [];
  window.__fakeHost = {
    calls,
    pendingCommands: () => pending.map((entry) => entry.command),
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: 1, payload });
    },
    settle(command, outcome) {
      const index = pending.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no pending ${command}`);
      const [entry] = pending.splice(index, 1);
      if ("error" in outcome) entry.reject(outcome.error);
      else entry.resolve(outcome.result);
    },
  };
  if (!withApi) return;
  window.__BRENVO__ = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        const response = responses[command];
        if (response === undefined) pending.push({ command, resolve, reject });
        else if ("error" in response) reject(response.error);
        else resolve(structuredClone(response.result));
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

const quietCommands = {
  record_client_error: { result: null },
  open_external_url: { result: null },
};

// Opens the status page in a fresh browser context. `responses` are added to answers for the
// commands whose results the page ignores; `status` answers zelk_status and `locale` startup_locale
// (null when not given; given as undefined: left pending, like a missing `status`).
export async function openStatusPage(browser, origin, options = {}) {
  const { browserLocale = "en-US", languages, status, responses = {}, withApi = true } = options;
  const locale = Object.hasOwn(options, "locale") ? options.locale : null;
  const context = await browser.newContext({ locale: browserLocale });
  const page = await context.newPage();
  const all = { ...quietCommands };
  if (status !== undefined) all.zelk_status = { result: status };
  if (locale !== undefined) all.startup_locale = { result: locale };
  Object.assign(all, responses);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.addInitScript(installFakeHost, { responses: all, languages, withApi });
  const response = await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.getElementById("status").textContent !== "");
  return new StatusPage(context, page, response, errors);
}

export class StatusPage {
  constructor(context, page, response, errors) {
    this.context = context;
    this.page = page;
    this.response = response;
    this.errors = errors;
  }

  close() {
    return this.context.close();
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // Lets the page run every task that is already due, so that a test can assert what did not happen.
  flush() {
    return this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  emit(payload) {
    return this.page.evaluate((value) => window.__fakeHost.emit("zelk-status", value), payload);
  }

  settle(command, outcome) {
    return this.page.evaluate(([name, value]) => window.__fakeHost.settle(name, value), [command, outcome]);
  }

  async waitForPending(command) {
    await this.page.waitForFunction((name) => window.__fakeHost.pendingCommands().includes(name), command);
  }

  calls(command) {
    return this.page.evaluate(
      (name) => window.__fakeHost.calls.filter((call) => name === undefined || call.command === name),
      command,
    );
  }

  waitForText(selector, text) {
    return this.page.waitForFunction(
      ([sel, expected]) => document.querySelector(sel).textContent === expected,
      [selector, text],
    );
  }

  // What the page shows, in one snapshot.
  view() {
    return this.page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const recovery = byId("plugin-recovery");
      const log = byId("startup-log");
      return {
        lang: document.documentElement.lang,
        status: byId("status").textContent,
        detail: byId("detail").textContent,
        retryVisible: !byId("retry").hidden,
        retryLabel: byId("retry").textContent,
        recoveryOpen: recovery.open,
        recovery: recovery.open
          ? {
              message: byId("plugin-recovery-message").textContent,
              packageName: byId("plugin-recovery-package").textContent,
              question: byId("plugin-recovery-question").textContent,
              confirm: byId("plugin-recovery-confirm").textContent,
              cancel: byId("plugin-recovery-cancel").textContent,
              disabled: byId("plugin-recovery-confirm").disabled && byId("plugin-recovery-cancel").disabled,
            }
          : null,
        logOpen: log.open,
        log: log.open
          ? {
              prompt: byId("startup-log-prompt").textContent,
              content: byId("startup-log-content").textContent,
              report: byId("startup-log-report").textContent,
            }
          : null,
        focused: document.activeElement?.id ?? "",
      };
    });
  }
}

// One browser and one page server for a whole test file.
export function useBrowser(test) {
  const shared = {};
  test.before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  test.after(async () => {
    await shared.browser?.close();
    shared.server?.stop();
  });
  return {
    open: (options) => openStatusPage(shared.browser, shared.server.origin, options),
    get origin() {
      return shared.server.origin;
    },
  };
}
