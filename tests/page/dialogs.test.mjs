// The plugin-recovery and start-up log dialogs of a failed start-up.
import assert from "node:assert/strict";
import test from "node:test";

import { NEW_ISSUE_URL, useBrowser } from "./harness.mjs";
import { browserLocales, failure, status, texts } from "./texts.mjs";

const browser = useBrowser(test);

const failedWithRecovery = (message = "plugin failed to load") =>
  status("failed", { message, recovery: failure() });

test("confirming a recovery sends one request, keeps the dialog while busy and closes it on the reply", async () => {
  const page = await browser.open({ status: failedWithRecovery() });
  try {
    await page.page.waitForSelector("#plugin-recovery[open]");
    await page.page.dblclick("#plugin-recovery-confirm");
    await page.waitForPending("recover_failed_plugin");
    assert.equal((await page.calls("recover_failed_plugin")).length, 1);
    assert.equal((await page.view()).recovery.disabled, true);

    // Neither Esc (twice: the second comes without user activation) nor cancel dismisses it now.
    await page.page.keyboard.press("Escape");
    await page.page.keyboard.press("Escape");
    await page.page.locator("#plugin-recovery-cancel").dispatchEvent("click");
    await page.flush();
    let view = await page.view();
    assert.equal(view.recoveryOpen, true);
    assert.equal(view.recovery.disabled, true);
    assert.equal((await page.calls("recover_failed_plugin")).length, 1);

    await page.settle("recover_failed_plugin", {
      result: status("recovering", { message: "正在移除插件 @zelk/broken-plugin…" }),
    });
    await page.waitForText("#status", texts.en.states.recovering);
    view = await page.view();
    assert.equal(view.recoveryOpen, false);
    assert.equal(view.detail, "正在移除插件 @zelk/broken-plugin…");

    // The removal failed: the same failure comes back and, after "recovering", opens again.
    await page.emit(failedWithRecovery("could not remove the plugin"));
    view = await page.view();
    assert.equal(view.recoveryOpen, true);
    assert.equal(view.recovery.disabled, false);
  } finally {
    await page.close();
  }
});

test("a failed recovery request leaves the dialog open and ready, with the error as detail", async () => {
  const page = await browser.open({ status: failedWithRecovery() });
  try {
    await page.page.waitForSelector("#plugin-recovery[open]");
    await page.page.click("#plugin-recovery-confirm");
    await page.waitForPending("recover_failed_plugin");
    await page.settle("recover_failed_plugin", { error: "plugin recovery is already running" });
    await page.waitForText("#detail", "plugin recovery is already running");
    const view = await page.view();
    assert.equal(view.status, texts.en.states.failed);
    assert.equal(view.recoveryOpen, true);
    assert.equal(view.recovery.disabled, false);
    assert.equal(view.recovery.packageName, "@zelk/broken-plugin");
    assert.deepEqual(
      (await page.calls("record_client_error")).map((call) => call.args),
      [{ message: "plugin recovery is already running" }],
    );
  } finally {
    await page.close();
  }
});

for (const [how, dismiss] of [
  ["the cancel button", (page) => page.page.click("#plugin-recovery-cancel")],
  ["Esc", (page) => page.page.keyboard.press("Escape")],
]) {
  test(`declining a recovery with ${how} keeps that failure's dialog closed until another state`, async () => {
    const page = await browser.open({ status: failedWithRecovery() });
    try {
      await page.page.waitForSelector("#plugin-recovery[open]");
      await dismiss(page);
      await page.flush();
      assert.equal((await page.view()).recoveryOpen, false);
      assert.deepEqual(await page.calls("recover_failed_plugin"), []);

      await page.emit(failedWithRecovery("the same failure again"));
      assert.equal((await page.view()).recoveryOpen, false);

      // Another plugin is another failure.
      await page.emit(status("failed", { message: "x", recovery: failure("@zelk/other", "other") }));
      assert.equal((await page.view()).recoveryOpen, true);
      await dismiss(page);
      await page.flush();

      // A record in another state forgets the dismissal.
      await page.emit(status("preparing"));
      await page.emit(status("failed", { message: "x", recovery: failure("@zelk/other", "other") }));
      assert.equal((await page.view()).recoveryOpen, true);
    } finally {
      await page.close();
    }
  });
}

for (const language of ["zh", "en"]) {
  test(`a bundle of the host's own is offered a reinstall instead of a removal in ${language}`, async () => {
    const t = texts[language];
    const page = await browser.open({
      browserLocale: browserLocales[language],
      status: status("failed", { message: "x", recovery: failure("@brenvo/brenvo", "brenvo") }),
    });
    try {
      await page.page.waitForSelector("#plugin-recovery[open]");
      assert.deepEqual((await page.view()).recovery, {
        message: `${t.prefix}@brenvo/brenvo${t.suffix}`,
        packageName: "@brenvo/brenvo",
        question: t.hostQuestion,
        confirm: t.hostConfirm,
        cancel: t.cancel,
        disabled: false,
      });
      await page.page.click("#plugin-recovery-confirm");
      await page.waitForPending("recover_failed_plugin");
      assert.equal((await page.calls("recover_failed_plugin")).length, 1);

      // Every host bundle gets the reinstall texts; a user's plugin, even one named like a host
      // bundle's scope, keeps the removal texts.
      const cases = [
        ["@orvane-ai/zelk-base", t.hostQuestion],
        ["@orvane-ai/zelk-web-app", t.hostQuestion],
        ["@zelk-fish/hub", t.hostQuestion],
        ["zelkmarket", t.hostQuestion],
        ["@brenvo/zelk-local-model", t.question],
        ["@zelk-fish/other", t.question],
        ["zelkmarket-extra", t.question],
      ];
      for (const [packageName, question] of cases) {
        await page.emit(status("failed", { message: "x", recovery: failure(packageName) }));
        assert.equal((await page.view()).recovery.question, question, packageName);
      }
    } finally {
      await page.close();
    }
  });
}

test("a failure in a state other than failed opens nothing and forgets a dismissal", async () => {
  const page = await browser.open({ status: failedWithRecovery() });
  try {
    await page.page.waitForSelector("#plugin-recovery[open]");
    await page.page.click("#plugin-recovery-cancel");
    await page.emit(status("starting", { recovery: failure() }));
    assert.equal((await page.view()).recoveryOpen, false);
    await page.emit(failedWithRecovery());
    assert.equal((await page.view()).recoveryOpen, true);
  } finally {
    await page.close();
  }
});

test("a record with both a failure and a log opens only the recovery dialog", async () => {
  const page = await browser.open({
    status: status("failed", { message: "x", recovery: failure(), startupLog: "the log" }),
  });
  try {
    await page.page.waitForSelector("#plugin-recovery[open]");
    const view = await page.view();
    assert.equal(view.logOpen, false);
  } finally {
    await page.close();
  }
});

test("a new language redraws an open dialog in place without moving the focus", async () => {
  const page = await browser.open({ browserLocale: "en-US", status: failedWithRecovery(), locale: undefined });
  try {
    await page.page.waitForSelector("#plugin-recovery[open]");
    assert.equal((await page.view()).focused, "plugin-recovery");
    await page.settle("startup_locale", { result: "zh" });
    await page.waitForText("#plugin-recovery-confirm", texts.zh.confirm);
    const view = await page.view();
    assert.equal(view.recoveryOpen, true);
    assert.equal(view.focused, "plugin-recovery");
    assert.equal(view.recovery.message, `${texts.zh.prefix}@zelk/broken-plugin${texts.zh.suffix}`);
    assert.equal(view.recovery.question, texts.zh.question);
    assert.equal(view.recovery.cancel, texts.zh.cancel);
  } finally {
    await page.close();
  }
});

for (const language of ["zh", "en"]) {
  test(`an empty start-up log shows the empty text in ${language} and can still be reported`, async () => {
    const page = await browser.open({
      browserLocale: browserLocales[language],
      status: status("failed", { message: "launch failed", startupLog: "" }),
    });
    try {
      await page.page.waitForSelector("#startup-log[open]");
      const view = await page.view();
      assert.deepEqual(view.log, { prompt: texts[language].prompt, content: texts[language].empty,
        report: texts[language].report });
      await page.page.click("#startup-log-report");
      await page.page.click("#startup-log-report");
      await page.page.waitForFunction(() => window.__fakeHost.calls.filter((c) => c.command === "open_external_url").length === 2);
      assert.deepEqual(
        (await page.calls("open_external_url")).map((call) => call.args),
        [{ url: NEW_ISSUE_URL }, { url: NEW_ISSUE_URL }],
      );
      assert.equal((await page.view()).logOpen, true);
    } finally {
      await page.close();
    }
  });
}

test("a failed report is reported and changes nothing else", async () => {
  const page = await browser.open({
    status: status("failed", { message: "launch failed", startupLog: "log" }),
    responses: { open_external_url: { error: "open external URL: No such file or directory (os error 2)" } },
  });
  try {
    await page.page.waitForSelector("#startup-log[open]");
    await page.page.click("#startup-log-report");
    await page.page.waitForFunction(() => window.__fakeHost.calls.some((c) => c.command === "record_client_error"));
    assert.deepEqual((await page.calls("record_client_error")).map((call) => call.args.message),
      ["open external URL: No such file or directory (os error 2)"]);
    const view = await page.view();
    assert.equal(view.logOpen, true);
    assert.equal(view.detail, "launch failed");
  } finally {
    await page.close();
  }
});

test("Esc dismisses a start-up log until its message or log changes", async () => {
  const log = "Error: plugin failed\n  at <anonymous>\n\nprofile: ok";
  const page = await browser.open({ status: status("failed", { message: "launch failed", startupLog: log }) });
  try {
    await page.page.waitForSelector("#startup-log[open]");
    assert.equal((await page.view()).log.content, log);
    await page.page.keyboard.press("Escape");
    await page.flush();
    assert.equal((await page.view()).logOpen, false);

    await page.emit(status("failed", { message: "launch failed", startupLog: log }));
    assert.equal((await page.view()).logOpen, false);

    await page.emit(status("failed", { message: "launch failed differently", startupLog: log }));
    assert.equal((await page.view()).logOpen, true);
    await page.page.keyboard.press("Escape");
    await page.flush();

    await page.emit(status("preparing"));
    await page.emit(status("failed", { message: "launch failed differently", startupLog: log }));
    assert.equal((await page.view()).logOpen, true);
  } finally {
    await page.close();
  }
});
