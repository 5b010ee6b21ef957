// The status line, detail line, retry and language of the status page.
import assert from "node:assert/strict";
import test from "node:test";

import { useBrowser } from "./harness.mjs";
import { browserLocales, failure, status, texts } from "./texts.mjs";

const browser = useBrowser(test);

for (const language of ["zh", "en"]) {
  const t = texts[language];

  test(`shows every host state in ${language}`, async () => {
    const page = await browser.open({ browserLocale: browserLocales[language], status: status("preparing") });
    try {
      await page.waitForText("#retry", t.retry);
      const quiet = { retryVisible: false, recoveryOpen: false, logOpen: false };
      const first = await page.view();
      assert.deepEqual(
        { lang: first.lang, status: first.status, detail: first.detail, retryLabel: first.retryLabel,
          retryVisible: first.retryVisible, recoveryOpen: first.recoveryOpen, logOpen: first.logOpen },
        { lang: t.lang, status: t.states.preparing, detail: "", retryLabel: t.retry, ...quiet },
      );

      const cases = [
        [status("installing"), { status: t.states.installing, detail: "", ...quiet }],
        [status("starting"), { status: t.states.starting, detail: "", ...quiet }],
        [status("ready", { url: "http://127.0.0.1:4312" }), { status: t.states.ready, detail: "", ...quiet }],
        [status("recovering", { message: "正在移除插件 @zelk/broken-plugin…" }),
          { status: t.states.recovering, detail: "正在移除插件 @zelk/broken-plugin…", ...quiet }],
        [status("failed"), { status: t.states.failed, detail: "", ...quiet, retryVisible: true }],
        [status("failed", { message: "runtime exited with code 1" }),
          { status: t.states.failed, detail: "runtime exited with code 1", ...quiet, retryVisible: true }],
        [status("stopped", { message: "odd" }), { status: t.preparing, detail: "odd", ...quiet }],
        [status("constructor"), { status: t.preparing, detail: "", ...quiet }],
        [{ state: "failed" }, { status: t.states.failed, detail: "", ...quiet, retryVisible: true }],
      ];
      for (const [record, expected] of cases) {
        await page.emit(record);
        const view = await page.view();
        assert.deepEqual(
          { status: view.status, detail: view.detail, retryVisible: view.retryVisible,
            recoveryOpen: view.recoveryOpen, logOpen: view.logOpen },
          expected,
          JSON.stringify(record),
        );
      }
    } finally {
      await page.close();
    }
  });

  test(`opens the start-up log and the recovery dialog of a failed start-up in ${language}`, async () => {
    const page = await browser.open({
      browserLocale: browserLocales[language],
      status: status("failed", { message: "launch failed", startupLog: "line one\n<b>line</b> two" }),
    });
    try {
      await page.page.waitForSelector("#startup-log[open]");
      let view = await page.view();
      assert.equal(view.status, t.states.failed);
      assert.equal(view.detail, "launch failed");
      assert.equal(view.recoveryOpen, false);
      assert.deepEqual(view.log, { prompt: t.prompt, content: "line one\n<b>line</b> two", report: t.report });
      assert.equal(view.focused, "startup-log");
      assert.equal(await page.page.locator("#startup-log-content b").count(), 0);

      await page.emit(status("failed", { message: "<i>bad</i>", recovery: failure("<em>pkg</em>") }));
      view = await page.view();
      assert.equal(view.logOpen, false);
      assert.deepEqual(view.recovery, {
        message: `${t.prefix}<em>pkg</em>${t.suffix}`,
        packageName: "<em>pkg</em>",
        question: t.question,
        confirm: t.confirm,
        cancel: t.cancel,
        disabled: false,
      });
      assert.equal(view.detail, "<i>bad</i>");
      assert.equal(view.focused, "plugin-recovery");
      assert.equal(await page.page.locator("main i, dialog em").count(), 0);
    } finally {
      await page.close();
    }
  });

  test(`without the host's API the page says so in ${language} and sends nothing`, async () => {
    const page = await browser.open({ browserLocale: browserLocales[language], withApi: false });
    try {
      const view = await page.view();
      assert.equal(view.status, t.states.failed);
      assert.ok(view.detail.endsWith(t.hostApiUnavailableEnd), view.detail);
      assert.ok(view.detail.length > t.hostApiUnavailableEnd.length);
      assert.equal(view.retryVisible, true);
      await page.page.click("#retry");
      await page.flush();
      assert.equal((await page.view()).retryVisible, true, "retry has no handler");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
}

test("a saved language wins over the browser's and keeps the shown state", async () => {
  const page = await browser.open({ browserLocale: "en-US", status: status("starting"), locale: undefined });
  try {
    await page.waitForText("#status", texts.en.states.starting);
    await page.settle("startup_locale", { result: "zh" });
    await page.waitForText("#status", texts.zh.states.starting);
    const view = await page.view();
    assert.equal(view.lang, "zh-CN");
    assert.equal(view.retryLabel, texts.zh.retry);
  } finally {
    await page.close();
  }

  const english = await browser.open({ browserLocale: "zh-CN", status: status("installing"), locale: "en" });
  try {
    await english.waitForText("#status", texts.en.states.installing);
    assert.equal((await english.view()).lang, "en");
  } finally {
    await english.close();
  }

  for (const saved of [null, "fr", "ZH"]) {
    const unchanged = await browser.open({ browserLocale: "zh-CN", status: status("starting"), locale: saved });
    try {
      await unchanged.waitForText("#status", texts.zh.states.starting);
      await unchanged.flush();
      assert.equal((await unchanged.view()).status, texts.zh.states.starting, String(saved));
    } finally {
      await unchanged.close();
    }
  }
});

test("detects the language from the browser's preferred languages", async () => {
  const cases = [
    [{ list: ["fr-FR", "zh-TW"], language: "fr-FR" }, "zh"],
    [{ list: ["de"], language: "de" }, "en"],
    [{ list: ["zh_CN"], language: "zh_CN" }, "en"],
    [{ list: ["ZH-hk"], language: "de" }, "zh"],
    [{ list: [], language: "zh" }, "zh"],
    [{ list: undefined, language: undefined }, "en"],
  ];
  for (const [languages, expected] of cases) {
    const page = await browser.open({ languages, status: status("preparing") });
    try {
      const view = await page.view();
      assert.equal(view.status, texts[expected].states.preparing, JSON.stringify(languages));
      assert.equal(view.lang, texts[expected].lang);
    } finally {
      await page.close();
    }
  }
});

test("retry hides the button at once and shows the restarted status", async () => {
  const page = await browser.open({ status: status("failed", { message: "launch failed" }) });
  try {
    await page.waitForText("#detail", "launch failed");
    await page.page.click("#retry");
    assert.equal((await page.view()).retryVisible, false);
    await page.waitForPending("restart_zelk");
    await page.settle("restart_zelk", { result: status("preparing") });
    await page.waitForText("#status", texts.en.states.preparing);
    assert.equal((await page.view()).retryVisible, false);

    await page.emit(status("failed", { message: "launch failed again" }));
    await page.page.click("#retry");
    await page.waitForPending("restart_zelk");
    await page.settle("restart_zelk", { error: "restart refused" });
    await page.waitForText("#detail", "restart refused");
    const view = await page.view();
    assert.equal(view.status, texts.en.states.failed);
    assert.equal(view.retryVisible, true);
    assert.deepEqual(await page.calls("record_client_error"), [], "a failed restart is not reported");
    assert.equal((await page.calls("restart_zelk")).length, 2);
  } finally {
    await page.close();
  }
});

test("a status reply that arrives after a newer event is not shown", async () => {
  const page = await browser.open({ status: undefined });
  try {
    await page.waitForPending("zelk_status");
    await page.emit(status("starting"));
    await page.settle("zelk_status", { result: status("preparing") });
    await page.flush();
    assert.equal((await page.view()).status, texts.en.states.starting);

    await page.emit(status("failed", { message: "launch failed" }));
    await page.page.click("#retry");
    await page.waitForPending("restart_zelk");
    await page.emit(status("installing"));
    await page.settle("restart_zelk", { result: status("preparing") });
    await page.flush();
    assert.equal((await page.view()).status, texts.en.states.installing);
  } finally {
    await page.close();
  }

  // Without a newer event the reply is shown.
  const plain = await browser.open({ status: undefined });
  try {
    await plain.waitForPending("zelk_status");
    await plain.settle("zelk_status", { result: status("installing") });
    await plain.waitForText("#status", texts.en.states.installing);
  } finally {
    await plain.close();
  }
});

test("failures of the page's own calls are reported to the host", async () => {
  const page = await browser.open({
    status: undefined,
    responses: { startup_locale: { error: "settings unreadable" }, zelk_status: { error: "status unavailable" } },
  });
  try {
    await page.waitForText("#detail", "status unavailable");
    assert.equal((await page.view()).status, texts.en.states.failed);
    await page.page.evaluate(() => {
      setTimeout(() => {
        throw new Error("late failure");
      });
      Promise.reject("lost promise");
    });
    await page.page.waitForFunction(() => window.__fakeHost.calls.length >= 6);
    const reported = (await page.calls("record_client_error")).map((call) => call.args.message);
    assert.deepEqual(reported.sort(), ["Error: late failure", "lost promise", "settings unreadable", "status unavailable"]);
    assert.equal((await page.view()).lang, "en");
  } finally {
    await page.close();
  }
});

test("a page that finds the runtime ready when it asks goes to the runtime's own loopback address", async () => {
  const runtime = `${browser.origin}/runtime-page`;
  const page = await browser.open({ status: undefined });
  try {
    await page.waitForPending("zelk_status");
    await page.settle("zelk_status", { result: status("ready", { url: runtime }) });
    await page.page.waitForURL(runtime);
  } finally {
    await page.close();
  }

  // Any other address stays where it is, and so does a page that hears "ready" as an event (the
  // host itself goes there then).
  const others = ["https://127.0.0.1:4312/", "http://localhost:4312/", "http://x@127.0.0.1:4312/",
                  "javascript:alert(1)", "not a url", 4312, null];
  for (const url of others) {
    const stays = await browser.open({ status: undefined });
    try {
      const before = stays.page.url();
      await stays.waitForPending("zelk_status");
      await stays.settle("zelk_status", { result: status("ready", { url }) });
      await stays.waitForText("#status", texts.en.states.ready);
      await stays.flush();
      assert.equal(stays.page.url(), before, String(url));
    } finally {
      await stays.close();
    }
  }
  const heard = await browser.open({ status: status("preparing") });
  try {
    const before = heard.page.url();
    await heard.emit(status("ready", { url: runtime }));
    await heard.flush();
    assert.equal(heard.page.url(), before);
  } finally {
    await heard.close();
  }
});
