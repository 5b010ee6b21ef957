// The page as the app's own origin serves it: the headers of the real table, and what its content
// security policy admits and refuses.
import assert from "node:assert/strict";
import test from "node:test";

import { useBrowser } from "./harness.mjs";
import { status, texts } from "./texts.mjs";

const browser = useBrowser(test);

test("the document comes with its type and a policy that admits its scripts by hash", async () => {
  const page = await browser.open({ status: status("starting") });
  try {
    const headers = page.response.headers();
    assert.equal(headers["content-type"], "text/html");
    assert.equal(headers["access-control-allow-origin"], "brenvo://localhost");
    const directives = headers["content-security-policy"].split("; ");
    assert.deepEqual(directives.slice(0, 3), [
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "connect-src 'none'",
    ]);
    assert.match(directives[3], /^script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
    assert.equal(directives[3].split(" ").length, 5);
    assert.equal(directives.length, 4);

    // The module scripts ran, the stylesheets and the mark loaded.
    await page.waitForText("#status", texts.en.states.starting);
    const loaded = await page.page.evaluate(() => ({
      mark: document.querySelector(".mark").naturalWidth,
      background: getComputedStyle(document.documentElement).backgroundColor,
      dialogWidth: getComputedStyle(document.getElementById("startup-log")).borderTopLeftRadius,
    }));
    assert.ok(loaded.mark > 0);
    assert.equal(loaded.background, "rgb(13, 17, 24)");
    assert.equal(loaded.dialogWidth, "16px");
  } finally {
    await page.close();
  }
});

test("the policy refuses inline scripts and every connection, and admits inline styles", async () => {
  const page = await browser.open({ status: status("starting") });
  try {
    const outcome = await page.page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));

      const script = document.createElement("script");
      script.textContent = "window.inlineScriptRan = true;";
      document.body.append(script);

      const attempt = (run) => run().then(() => "allowed", () => "refused");
      const fetchOwn = await attempt(() => fetch("/main.js"));
      const fetchLoopback = await attempt(() => fetch("http://127.0.0.1:9/"));
      const xhr = await attempt(
        () =>
          new Promise((resolve, reject) => {
            const request = new XMLHttpRequest();
            request.open("GET", "/styles.css");
            request.onload = resolve;
            request.onerror = reject;
            request.send();
          }),
      );

      const styled = document.createElement("div");
      styled.setAttribute("style", "color: rgb(1, 2, 3)");
      document.body.append(styled);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {
        inlineScriptRan: window.inlineScriptRan === true,
        fetchOwn,
        fetchLoopback,
        xhr,
        inlineStyle: getComputedStyle(styled).color,
        violations: [...new Set(violations)].sort(),
      };
    });
    assert.deepEqual(outcome, {
      inlineScriptRan: false,
      fetchOwn: "refused",
      fetchLoopback: "refused",
      xhr: "refused",
      inlineStyle: "rgb(1, 2, 3)",
      violations: ["connect-src", "script-src-elem"],
    });
  } finally {
    await page.close();
  }
});

test("a name that is not in the table gets the document, with its policy", async () => {
  const page = await browser.open({ status: status("starting") });
  try {
    const response = await page.page.goto(`${browser.origin}/favicon.ico`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-type"], "text/html");
    assert.match(response.headers()["content-security-policy"], /script-src 'self' 'sha256-/);
    await page.waitForText("#status", texts.en.states.starting);
  } finally {
    await page.close();
  }
});
