// The status page: follows the runtime's status while the host starts it, offers a retry after a
// failed start-up and opens the plugin-recovery or start-up log dialog when the failure carries one.
import { createPluginRecoveryDialog } from "./features/failsafe/recovery-dialog.js";
import { createStartupLogDialog } from "./features/failsafe/startup-log-dialog.js";

// Filled in when the host is built (a build setting), so the page never carries a stale address.
const NEW_ISSUE_URL = "@BRENVO_NEW_ISSUE_URL@";

// The page-side API object that the host's shell injects before this module runs.
const HOST_API_GLOBAL = "__BRENVO__";

// The bundles the host itself puts into the runtime's profile at every start-up. Their files come
// with the runtime, so the host repairs one by reinstalling the runtime instead of removing it,
// and the recovery dialog asks about that.
const HOST_BUNDLES = new Set(["@orvane-ai/zelk-base", "@orvane-ai/zelk-web-app", "@zelk-fish/hub", "zelkmarket", "@brenvo/brenvo"]);

const translations = {
  zh: {
    lang: "zh-CN",
    states: {
      preparing: "正在准备本地运行环境…",
      installing: "首次启动准备中，请稍候",
      starting: "正在启动 Orvane Zelk…",
      ready: "启动完成，正在打开 Zelk…",
      recovering: "正在恢复插件…",
      failed: "Zelk 启动失败",
    },
    preparing: "正在准备…",
    retry: "重试启动",
    pluginRecovery: {
      prefix: "无法加载插件 ",
      suffix: "，该插件可能安装不完整。",
      question: "移除并尝试重新启动吗？",
      confirm: "确定",
      cancel: "取消",
    },
    hostPluginRecovery: {
      question: "重新安装运行环境并尝试重新启动吗？",
      confirm: "确定",
    },
    startupLog: {
      prompt: "启动失败。请将以下信息附在 Issue 中：",
      empty: "本次启动没有产生可展示的日志。",
      report: "到 GitHub 提 Issue",
    },
    hostApiUnavailable: "无法连接宿主程序的页面接口。请通过桌面客户端启动。",
  },
  en: {
    lang: "en",
    states: {
      preparing: "Preparing the local runtime…",
      installing: "Preparing for first launch. Please wait.",
      starting: "Starting Orvane Zelk…",
      ready: "Zelk is ready. Opening…",
      recovering: "Recovering the plugin…",
      failed: "Zelk failed to start",
    },
    preparing: "Preparing…",
    retry: "Retry",
    pluginRecovery: {
      prefix: "Could not load plugin ",
      suffix: ". It may not have installed completely.",
      question: "Remove it and try restarting?",
      confirm: "Remove and restart",
      cancel: "Cancel",
    },
    hostPluginRecovery: {
      question: "Reinstall the runtime and try restarting?",
      confirm: "Reinstall and restart",
    },
    startupLog: {
      prompt: "Startup failed. Please include this information in an issue:",
      empty: "This launch did not produce any log output.",
      report: "Report on GitHub",
    },
    hostApiUnavailable: "The host's page interface is unavailable. Launch this page from the desktop app.",
  },
};

function detectBrowserLocale() {
  const candidates = [...(navigator.languages ?? []), navigator.language];
  for (const candidate of candidates) {
    if (!candidate) continue;
    const base = String(candidate).toLowerCase().split("-")[0];
    if (base === "zh" || base === "en") return base;
  }
  return "en";
}

function recoveryKey(recovery) {
  if (!recovery) return null;
  return `${recovery.entryId ?? ""}\u0000${recovery.packageName ?? ""}`;
}

function startupLogKey(statusValue) {
  if (typeof statusValue?.startupLog !== "string") return null;
  return `${statusValue.message ?? ""}\u0000${statusValue.startupLog}`;
}

function errorText(error) {
  return typeof error === "string" ? error : String(error);
}

const statusLine = document.getElementById("status");
const detailLine = document.getElementById("detail");
const retryButton = document.getElementById("retry");

let locale = detectBrowserLocale();
let currentStatus = { state: "preparing" };
let dismissedRecoveryKey = null;
let dismissedStartupLogKey = null;
let hostApi;
// Counts "zelk-status" events, so that a command's status reply that arrives after a newer event
// is recognised as stale and not shown.
let statusEventCount = 0;

const recoveryDialog = createPluginRecoveryDialog({
  dialog: document.getElementById("plugin-recovery"),
  prefix: document.getElementById("plugin-recovery-prefix"),
  packageName: document.getElementById("plugin-recovery-package"),
  suffix: document.getElementById("plugin-recovery-suffix"),
  question: document.getElementById("plugin-recovery-question"),
  confirm: document.getElementById("plugin-recovery-confirm"),
  cancel: document.getElementById("plugin-recovery-cancel"),
  onConfirm: () => {
    recoverFailedPlugin();
  },
  onCancel: () => {
    dismissedRecoveryKey = recoveryKey(currentStatus.recovery);
  },
});

const startupLogDialog = createStartupLogDialog({
  dialog: document.getElementById("startup-log"),
  log: document.getElementById("startup-log-content"),
  prompt: document.getElementById("startup-log-prompt"),
  report: document.getElementById("startup-log-report"),
  onDismiss: () => {
    dismissedStartupLogKey = startupLogKey(currentStatus);
  },
  onReport: () => {
    openIssue();
  },
});

function render(value) {
  // A reply that is no record at all is shown like a record without fields.
  currentStatus = value !== null && typeof value === "object" ? value : {};
  const status = currentStatus;
  const copy = translations[locale];

  const state = typeof status.state === "string" ? status.state : "";
  // Own keys only: a state such as "constructor" must not find an inherited member.
  statusLine.textContent = Object.hasOwn(copy.states, state) ? copy.states[state] : copy.preparing;
  detailLine.textContent = status.message ?? "";
  retryButton.hidden = state !== "failed";

  const shownRecovery = state === "failed" ? status.recovery ?? null : null;
  if (!shownRecovery) dismissedRecoveryKey = null;
  recoveryDialog.resetBusy();
  recoveryDialog.render({
    recovery: shownRecovery,
    copy: HOST_BUNDLES.has(shownRecovery?.packageName)
      ? { ...copy.pluginRecovery, ...copy.hostPluginRecovery }
      : copy.pluginRecovery,
    visible: recoveryKey(shownRecovery) !== dismissedRecoveryKey,
  });

  const shownLog = state === "failed" && !shownRecovery ? status.startupLog : null;
  if (typeof shownLog !== "string") dismissedStartupLogKey = null;
  startupLogDialog.render({
    startupLog: shownLog,
    copy: copy.startupLog,
    visible: startupLogKey(status) !== dismissedStartupLogKey,
  });
}

// Shows a status that a command returned, unless a newer "zelk-status" event arrived meanwhile.
function renderReply(eventCountAtRequest, value) {
  if (statusEventCount === eventCountAtRequest) render(value);
}

// The page shown while the runtime is ready (the history's Back, a reload) takes the window to the
// runtime, as the host did when it became ready. Only the runtime's own loopback address counts;
// the host refuses one it no longer vouches for.
function openReadyRuntime(value) {
  if (value === null || typeof value !== "object" || value.state !== "ready" || typeof value.url !== "string") return;
  let target;
  try {
    target = new URL(value.url);
  } catch {
    return;
  }
  if (target.protocol !== "http:" || target.hostname !== "127.0.0.1" || target.username || target.password) return;
  location.replace(target.href);
}

function askStatus() {
  const eventCount = statusEventCount;
  hostApi
    .invoke("zelk_status")
    .then((value) => {
      if (statusEventCount !== eventCount) return;
      render(value);
      openReadyRuntime(value);
    })
    .catch((error) => {
      reportClientError(error);
      render({ state: "failed", message: errorText(error) });
    });
}

function applyLocale(nextLocale) {
  if (nextLocale !== "zh" && nextLocale !== "en") return;
  locale = nextLocale;
  const copy = translations[locale];
  document.documentElement.lang = copy.lang;
  retryButton.textContent = copy.retry;
  render(currentStatus);
}

function reportClientError(message) {
  if (!hostApi || typeof hostApi.invoke !== "function") return;
  try {
    Promise.resolve(hostApi.invoke("record_client_error", { message: errorText(message) })).catch(() => {});
  } catch {
    // A failed report is never reported again.
  }
}

function recoverFailedPlugin() {
  const eventCount = statusEventCount;
  hostApi
    .invoke("recover_failed_plugin")
    .then((value) => renderReply(eventCount, value))
    .catch((error) => {
      reportClientError(error);
      render({ state: "failed", message: errorText(error), recovery: currentStatus.recovery });
    });
}

function openIssue() {
  hostApi.invoke("open_external_url", { url: NEW_ISSUE_URL }).catch(reportClientError);
}

function retry() {
  retryButton.hidden = true;
  const eventCount = statusEventCount;
  hostApi
    .invoke("restart_zelk")
    .then((value) => renderReply(eventCount, value))
    .catch((error) => render({ state: "failed", message: errorText(error) }));
}

applyLocale(locale);

hostApi = globalThis[HOST_API_GLOBAL];
window.addEventListener("error", (event) => {
  reportClientError(event.error ?? event.message);
});
window.addEventListener("unhandledrejection", (event) => {
  reportClientError(event.reason);
});

if (!hostApi) {
  render({ state: "failed", message: translations[locale].hostApiUnavailable });
} else {
  hostApi
    .invoke("startup_locale")
    .then((saved) => {
      if (saved) applyLocale(saved);
    })
    .catch(reportClientError);

  hostApi.listen("zelk-status", (event) => {
    statusEventCount += 1;
    render(event.payload);
  });

  askStatus();
  // Restored from the history as it was left: what it showed may be long past.
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) askStatus();
  });

  retryButton.addEventListener("click", retry);
}
