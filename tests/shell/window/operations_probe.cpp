// The host with the real WebKitGTK shell and pages of the test's own, for the shell's own
// operations. The app's origin serves a page that subscribes and calls as the status page does
// and reports through `record_client_error`. Once it is done, a thread navigates the window
// "main" to a loopback page on "localhost", an origin the allow-list refuses. That page cannot
// invoke, so it reports to the probe's loopback server, which writes each report to the desktop
// log under the tag "refused page".
//
// The server's "/emit" sends "zelk-status" and answers only after the main loop has handled that
// send: a page call made after the answer is replied to after any event script the send ran, so
// the page's count of deliveries after that call is final.

#include <unistd.h>

#include <string>
#include <thread>

#include "shell/window/probe_host.hpp"
#include "support/desktop_log.hpp"
#include "support/loopback_page.hpp"

namespace {

using brenvo::shell::AppResponse;

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Brenvo</title></head>
<body><p>probe</p><script type="module" src="./probe.js"></script></body>
</html>
)HTML";

constexpr std::string_view kProbe = R"JS(const api = globalThis.__BRENVO__;
const report = (text) => api.invoke("record_client_error", { message: "probe: " + text });
const attempt = (command, args) => api.invoke(command, args).then((value) => JSON.stringify(value), (error) => error);
(async () => {
  // As the status page does: subscribe without waiting, then ask for the status.
  let statusArrived;
  const statusEvent = new Promise((resolve) => { statusArrived = resolve; });
  const subscribed = api.listen("zelk-status", (event) => statusArrived(event.payload));
  const status = await api.invoke("zelk_status");
  await subscribed;
  await report("status " + status.state);

  let pinged;
  const ping = new Promise((resolve) => { pinged = resolve; });
  const unlisten = await api.listen("probe-ping", (event) => pinged(event.payload));
  await api.invoke("plugin:event|emit", { event: "probe-ping", payload: { n: 1 } });
  await report("ping " + JSON.stringify(await ping));
  await unlisten();

  const answers = [];
  for (const command of ["plugin:app|name", "plugin:app|identifier", "plugin:window|title", "plugin:window|is_visible",
                         "plugin:window|scale_factor", "plugin:window|get_all_windows", "plugin:path|join"]) {
    answers.push(await attempt(command, { paths: ["a", "..", "b"] }));
  }
  await report("answers " + answers.join(" "));
  // The rest of the window and webview queries answer in a real window; their values depend on
  // the display, so only what holds on any display is reported.
  const failed = [];
  const seen = {};
  for (const query of ["window|inner_position", "window|outer_position", "window|inner_size", "window|outer_size",
                       "window|is_fullscreen", "window|is_minimized", "window|is_maximized", "window|is_focused",
                       "window|is_decorated", "window|is_resizable", "window|is_maximizable", "window|is_minimizable",
                       "window|is_closable", "window|is_enabled", "window|current_monitor", "window|primary_monitor",
                       "window|available_monitors", "window|cursor_position", "window|theme",
                       "window|is_always_on_top", "window|internal_toggle_maximize", "webview|get_all_webviews",
                       "webview|webview_position", "webview|webview_size", "app|version", "app|shell_version",
                       "app|bundle_type", "app|supports_multiple_windows"]) {
    try {
      seen[query] = await api.invoke("plugin:" + query);
    } catch (error) {
      failed.push(query + ": " + error);
    }
  }
  try {
    seen.point = await api.invoke("plugin:window|monitor_from_point", { x: 0, y: 0 });
  } catch (error) {
    failed.push("window|monitor_from_point: " + error);
  }
  await report("queries failed: " + (failed.length ? failed.join("; ") : "none"));
  const size = seen["window|inner_size"] || {};
  const view = seen["webview|webview_size"] || {};
  const monitors = seen["window|available_monitors"] || [];
  await report("the webview fills the window " + (size.width === view.width && size.height === view.height) +
               ", monitors " + monitors.length + ", the window on one " + (seen["window|current_monitor"] !== null) +
               ", the origin on one " + (seen.point !== null) + ", theme " + typeof seen["window|theme"]);
  await report("menu " + (await attempt("plugin:menu|new")));
  await report("close " + (await attempt("plugin:window|close")));

  await api.invoke("restart_zelk");
  await report("event " + (await statusEvent).state);
  await report("done");
})().catch((error) => report("failure " + error));
)JS";

// The page on a refused origin. It counts every event the shell hands it at all (the API object's
// delivery looks its handlers up in a Map) besides its own handler's calls.
constexpr std::string_view kRefusedPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Brenvo</title></head><body><p>refused</p>
<script>
const api = window.__BRENVO__;
const report = (text) => fetch("/report?" + encodeURIComponent(text));
let lookups = 0;
const mapGet = Map.prototype.get;
Map.prototype.get = function (key) { lookups += 1; return mapGet.call(this, key); };
let calls = 0;
(async () => {
  await report("api " + typeof api);
  await api.listen("zelk-status", () => { calls += 1; }).then(() => report("listen admitted"),
                                                              (error) => report("listen " + error));
  await api.invoke("plugin:event|emit", { event: "zelk-status" }).then(() => report("emit admitted"),
                                                                      (error) => report("emit " + error));
  await fetch("/emit");
  await api.invoke("plugin:app|name").then(() => report("name admitted"), (error) => report("name " + error));
  await report("handler calls " + calls + ", deliveries " + lookups);
})().catch((error) => report("failure " + error));
</script></body></html>
)HTML";

AppResponse probe_page(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  AppResponse response;
  if (path == "/probe.js") {
    response.body = kProbe;
    response.content_type = "text/javascript";
  } else {
    response.body = kIndex;
    response.content_type = "text/html";
    response.content_security_policy = std::string(kPolicy);
  }
  return response;
}

void answer(int peer, std::string_view status, std::string_view type, std::string_view body) {
  brenvo::testing::send_reply(peer, brenvo::testing::http_reply(status, type, body));
}

// The loopback server of the refused page, its reports and its "/emit".
int serve_refused_page(brenvo::shell::AppHandle app) {
  auto listener = brenvo::testing::listen_on_loopback("refused page server");
  std::thread([listener, app] {
    while (true) {
      int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request = brenvo::testing::read_request_head(peer);
      std::string_view line(request);
      line = line.substr(0, line.find("\r\n"));
      std::string_view target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (target.starts_with("/report?")) {
        brenvo::append_desktop_log(app, "refused page", brenvo::testing::percent_decode(target.substr(8)));
        answer(peer, "204 No Content", "text/plain", "");
      } else if (target == "/emit") {
        (void)app.emit("zelk-status", R"({"state":"probe"})");
        // A round trip through the main loop, which has handled the send by the time it returns.
        (void)app.navigate("no-such-window", "about:blank");
        answer(peer, "204 No Content", "text/plain", "");
      } else if (target == "/favicon.ico") {
        answer(peer, "404 Not Found", "text/plain", "");
      } else {
        answer(peer, "200 OK", "text/html; charset=utf-8", kRefusedPage);
      }
      ::close(peer);
    }
  }).detach();
  return listener.port;
}

}  // namespace

int main() {
  brenvo::testing::run_probe_host(probe_page, [](brenvo::shell::AppHandle app) {
    return fmt::format("http://localhost:{}/refused", serve_refused_page(app));
  });
}
