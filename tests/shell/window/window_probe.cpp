// The host with the real WebKitGTK shell and pages of the test's own: the app's origin serves a
// probe page that exercises the page-side API and reports each result through
// `record_client_error` (so the test reads them in the desktop log). Once the probe page is done,
// a thread navigates the window "main" to a loopback page standing in for the runtime's web
// interface, which reports through the API too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/fatal.hpp"

namespace {

using brenvo::shell::AppResponse;

constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Brenvo</title></head>
<body>
<p>probe</p>
<script>window.__BRENVO__.invoke("record_client_error", { message: "probe: an inline script ran" });</script>
<script type="module" src="./probe.js"></script>
</body>
</html>
)HTML";

constexpr std::string_view kProbe = R"JS(const api = globalThis.__BRENVO__;
const report = (text) => api.invoke("record_client_error", { message: "probe: " + text });
(async () => {
  await report("loaded " + location.href);
  let eventArrived;
  const firstEvent = new Promise((resolve) => { eventArrived = resolve; });
  await api.listen("zelk-status", (event) => eventArrived(event.payload));
  const status = await api.invoke("zelk_status");
  await report("status " + status.state);
  try { await api.invoke("no_such_command"); } catch (error) { await report("refused " + error); }
  try { await api.invoke("open_external_url", {}); } catch (error) { await report("rejected " + error); }
  const restarted = await api.invoke("restart_zelk");
  const payload = await firstEvent;
  await report("event " + payload.state + " after restart " + restarted.state);
  const frameAnswer = new Promise((resolve) => window.addEventListener("message", (event) => resolve(event.data)));
  const frame = document.createElement("iframe");
  frame.src = "./frame.html";
  document.body.append(frame);
  await report("frame " + (await frameAnswer));
  await report("done");
})().catch((error) => report("failure " + error));
)JS";

constexpr std::string_view kFrame = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><script src="./frame.js"></script></head><body></body></html>
)HTML";

// A frame posts straight to the message handler: it has no API object and cannot know the secret.
constexpr std::string_view kFrameScript = R"JS(const hasApi = typeof window.__BRENVO__;
window.webkit.messageHandlers.brenvo
  .postMessage(JSON.stringify({ secret: "0".repeat(64), command: "record_client_error", args: { message: "probe: the frame got through" } }))
  .then((reply) => parent.postMessage(hasApi + " " + JSON.parse(reply).error, "*"),
        (error) => parent.postMessage("failed " + error, "*"));
)JS";

constexpr std::string_view kRuntimePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>runtime</title></head><body><p>runtime</p>
<script>
const api = window.__BRENVO__;
const report = (text) => api.invoke("record_client_error", { message: "runtime: " + text });
report("loaded " + location.origin)
  .then(() => api.invoke("zelk_status"))
  .then((status) => report("status " + status.state))
  .catch((error) => report("failure " + error));
</script></body></html>
)HTML";

AppResponse probe_page(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  AppResponse response;
  if (path == "/probe.js") {
    response.body = kProbe;
    response.content_type = "text/javascript";
  } else if (path == "/frame.js") {
    response.body = kFrameScript;
    response.content_type = "text/javascript";
  } else {
    response.body = path == "/frame.html" ? kFrame : kIndex;
    response.content_type = "text/html";
    response.content_security_policy = std::string(kPolicy);
  }
  return response;
}

// A loopback page server: every request gets the runtime's page.
int serve_runtime_page() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("runtime page server");
    std::_Exit(3);
  }
  std::thread([listener] {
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
      std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          kRuntimePage.size(), kRuntimePage);
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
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
    int port = serve_runtime_page();
    std::string log = (app.app_local_data_dir().value() / "logs" / "desktop.log").string();
    std::thread([app, port, log] {
      while (!log_contains(log, "probe: done")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto navigated = app.navigate("main", fmt::format("http://127.0.0.1:{}/", port));
      std::string outcome = navigated ? "navigated" : "navigation failed: " + navigated.error();
      std::fprintf(stderr, "probe: %s\n", outcome.c_str());
    }).detach();
    code = application->release()->run(brenvo::handle_run_event);
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
