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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "lib.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"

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

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void answer(int peer, std::string_view status, std::string_view type, std::string_view body) {
  std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  status, type, body.size(), body);
  (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The loopback server of the refused page, its reports and its "/emit".
int serve_refused_page(brenvo::shell::AppHandle app) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("refused page server");
    std::_Exit(3);
  }
  std::thread([listener, app] {
    while (true) {
      int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string_view line(request);
      line = line.substr(0, line.find("\r\n"));
      std::string_view target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (target.starts_with("/report?")) {
        brenvo::append_desktop_log(app, "refused page", percent_decoded(target.substr(8)));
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
  return ntohs(address.sin_port);
}

bool log_contains(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  return content.find(text) != std::string::npos;
}

}  // namespace

// The start-up waits here for good, so the pages see the status "preparing" throughout.
brenvo::EmbeddedRuntime runtime_that_never_arrives() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  brenvo::set_runtime_archive_source(runtime_that_never_arrives);
  int code = 101;
  brenvo::run_main_thread([&] {
    brenvo::shell::Builder builder;
    brenvo::prepare_app(builder);
    auto context = brenvo::build_context_on_large_stack([] {
      auto context = brenvo::app_shell_context(brenvo::config::embedded_status_page_assets());
      context.serve_app_request = probe_page;
      return context;
    });
    auto application = builder.build(std::move(context));
    if (!application) brenvo::fatal(fmt::format("failed to build Brenvo: {}", application.error()));
    brenvo::shell::AppHandle app = builder.handle();
    int port = serve_refused_page(app);
    std::string log = (app.app_local_data_dir().value() / "logs" / "desktop.log").string();
    std::thread([app, port, log] {
      while (!log_contains(log, "probe: done")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto navigated = app.navigate("main", fmt::format("http://localhost:{}/refused", port));
      std::string outcome = navigated ? "navigated" : "navigation failed: " + navigated.error();
      std::fprintf(stderr, "probe: %s\n", outcome.c_str());
    }).detach();
    code = application->release()->run(brenvo::handle_run_event);
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
