// The page's texts as the page must show them, written out here so that a changed or mistyped
// translation fails the tests.
export const texts = {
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
    prefix: "无法加载插件 ",
    suffix: "，该插件可能安装不完整。",
    question: "移除并尝试重新启动吗？",
    confirm: "确定",
    cancel: "取消",
    hostQuestion: "重新安装运行环境并尝试重新启动吗？",
    hostConfirm: "确定",
    prompt: "启动失败。请将以下信息附在 Issue 中：",
    empty: "本次启动没有产生可展示的日志。",
    report: "到 GitHub 提 Issue",
    hostApiUnavailableEnd: "请通过桌面客户端启动。",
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
    prefix: "Could not load plugin ",
    suffix: ". It may not have installed completely.",
    question: "Remove it and try restarting?",
    confirm: "Remove and restart",
    cancel: "Cancel",
    hostQuestion: "Reinstall the runtime and try restarting?",
    hostConfirm: "Reinstall and restart",
    prompt: "Startup failed. Please include this information in an issue:",
    empty: "This launch did not produce any log output.",
    report: "Report on GitHub",
    hostApiUnavailableEnd: "Launch this page from the desktop app.",
  },
};

export const browserLocales = { zh: "zh-CN", en: "en-US" };

export function failure(packageName = "@zelk/broken-plugin", entryId = "broken-plugin") {
  return { entryId, packageName, reason: "Cannot find module 'x'" };
}

export function status(state, fields = {}) {
  return { state, message: null, url: null, ...fields };
}
