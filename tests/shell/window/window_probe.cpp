// The host with the real WebKitGTK shell and pages of the test's own: the app's origin serves a
// probe page that exercises the page-side API and reports each result through
// `record_client_error` (so the test reads them in the desktop log). Once the probe page is done,
// a thread navigates the window "main" to a loopback page standing in for the runtime's web
// interface, which reports through the API too.

#include <unistd.h>

#include <string>
#include <thread>

#include "shell/window/probe_host.hpp"
#include "support/loopback_page.hpp"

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
  const frameAnswer = new Promise((resolve) => window.addEventListener("message", (event) => {
    if (typeof event.data === "string") resolve(event.data);
  }));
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

// A frame has neither the API object nor the message handler. It hands the top frame a channel of
// its own, as the API object does, and calls through it: nothing it sends is admitted.
constexpr std::string_view kFrameScript = R"JS(const handlers = window.webkit && window.webkit.messageHandlers;
const seen = "api " + typeof window.__BRENVO__ + ", handler " + typeof (handlers && handlers.brenvo);
const channel = new MessageChannel();
parent.postMessage({ __brenvoPageApiChannel: true }, "*", [channel.port2]);
channel.port1.postMessage({ id: 1, command: "record_client_error",
                            args: JSON.stringify({ message: "probe: the frame got through" }) });
parent.postMessage(seen, "*");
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
  auto listener = brenvo::testing::listen_on_loopback("runtime page server");
  std::thread([listener] {
    while (true) {
      int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      (void)brenvo::testing::read_request_head(peer);
      brenvo::testing::send_reply(peer, brenvo::testing::http_reply("200 OK", "text/html; charset=utf-8", kRuntimePage));
      ::close(peer);
    }
  }).detach();
  return listener.port;
}

}  // namespace

int main() {
  brenvo::testing::run_probe_host(probe_page, [](brenvo::shell::AppHandle) {
    return fmt::format("http://127.0.0.1:{}/", serve_runtime_page());
  });
}
